// ulvoctl test-rule and check, the commands that need no daemon, run as a
// program over the example configuration and sample log lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/journalwriter.h"
#include "support/support.h"

using testsupport::readFile;
using testsupport::RunResult;
using testsupport::TempDir;
using testsupport::unstampLines;
using testsupport::writeFile;
using testsupport::writePrivate;

namespace {

using Lines = std::vector<std::string>;

// This must match the rule's <name> in the example configuration exactly. It contains spaces, so
// it goes as one element of an argument vector through ctl(), but has to stand in single quotes
// wherever a test builds a shell command from it.
const std::string kSsh = "OpenSSH failed login";

// Sample lines for the OpenSSH rule of the examples (TimesMax 3), with an
// exclude pattern added for the line of the backup job.
const std::string kAuthLog =
    "Dec 16 10:00:01 host sshd[812]: Failed password for admin from 203.0.113.5 port 51234 ssh2\n"
    "Dec 16 10:00:02 host sshd[812]: Failed password for root from 203.0.113.5 port 51235 ssh2\n"
    "Dec 16 10:00:03 host sshd[812]: Invalid user admin from 203.0.113.5 port 51236\n"
    "Dec 16 10:00:04 host sshd[813]: Invalid user pi from 198.51.100.7 port 40000\n"
    "Dec 16 10:00:05 host sshd[814]: Accepted publickey for deploy from 192.0.2.44 port 50000 "
    "ssh2\n"
    // Two addresses: the user name looks like one; the rule takes the peer's.
    "Dec 16 10:00:06 host sshd[815]: Invalid user 192.0.2.1 from 198.51.100.7 port 40001\n"
    "Dec 16 10:00:07 host sshd[816]: Failed password for backup from 203.0.113.5 port 40002 ssh2\n"
    "Dec 16 10:00:08 host CRON[900]: pam_unix(cron:session): session opened for user root\n";

// Works on its own copy of the text and changes the first occurrence, so among several rules the
// one that comes first in the configuration gets the edit. If the text is not found, the result is
// the input unchanged and nothing is reported. A test whose edit no longer fits the examples'
// wording or indentation then runs on the unedited file and shows it in its later expectations.
std::string replaceFirst(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Fixture of all the tests here. It lays out a private configuration directory from the examples,
// and a test then rewrites files in it and passes dir.path with -c. The programs run as separate
// processes, so everything a test hands them goes through these files, the arguments or standard
// input, and everything it learns comes back as exit status, standard output and standard error.
class Offline : public ::testing::Test {
 protected:
  // Runs before the body of every test, so a test may overwrite or break any of these files
  // without affecting the next one. The expected texts below depend on the examples: the trust
  // list's pattern, the rule names and their order, and the limits all come from there.
  void SetUp() override {
    const std::string examples = testsupport::sourceDir() + "/examples/";
    // The loader reads both lists and echoes their contents, which is why expected outputs start
    // with the loopback pattern followed by an empty line for the DNS list.
    for (const char* f : {"trusted-ip.txt", "trusted-dns.txt"})
      writeFile(dir.file(f), readFile(examples + f));
    // The first empty <exclude> is the one of the OpenSSH rule. The pattern takes just the failed
    // login of the user "backup" out of the count. Without it the busiest address would reach 4
    // instead of 3, and no excluded line would be reported.
    writeFile(dir.file("config.xml"),
              replaceFirst(readFile(examples + "config.xml"), "<exclude></exclude>",
                           "<exclude>for backup from</exclude>"));
    writeFile(dir.file("auth.log"), kAuthLog);
  }

  // The arguments go as a list, without a shell in between, so names with spaces and paths need no
  // quoting. Tests that need a pipe or a redirection use shell() instead and quote for themselves.
  RunResult ctl(const std::vector<std::string>& args) {
    return testsupport::run(testsupport::ulvoctlBinary(), args);
  }
  RunResult shell(const std::string& script) { return testsupport::run("/bin/sh", {"-c", script}); }
  // Runs a filter over JSON and gives back its compact output. The filter stands inside single
  // quotes in the shell command, so it must not contain one itself. jq ends its output with a
  // newline, hence the "\n" at the end of the expected strings. If jq fails or is not installed,
  // the result is a "<jq: ...>" text with its error, which makes the comparison fail with the
  // reason in view.
  std::string jq(const std::string& filter, const std::string& json) {
    writeFile(dir.file("json"), json);
    RunResult r = shell("jq -c '" + filter + "' < " + dir.file("json"));
    return r.status == 0 ? r.out : "<jq: " + r.err + ">";
  }

  // googletest builds a new fixture object for each test, so each has a directory of its own. Its
  // path appears in many expected messages, which are therefore put together at run time rather
  // than written out.
  TempDir dir;
};

TEST_F(Offline, TestRuleCountsAsTheMonitorDoes) {
  // How the eight sample lines divide: 1, 2 and 3 count for the first address, 4 and 6 for the
  // second, 7 is excluded, and 5 (an accepted key) and 8 (cron) do not match. That gives 3 + 2 = 5
  // matching, 1 excluded and 2 left over. With TimesMax 3 a count of 3 is enough to be queued, and
  // 2 is not.
  const std::string summary =
      "lines read:         8\n"
      "lines matching:     5\n"
      "lines excluded:     1\n"
      "addresses:          2\n"
      "  203.0.113.5          3  would be queued\n"
      "  198.51.100.7         2\n"
      "would queue:        1 address\n";
  RunResult r = ctl({"test-rule", "-c", dir.path, kSsh, dir.file("auth.log")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "rule \"OpenSSH failed login\" on " + dir.file("auth.log") + ", TimesMax 3\n" +
                       summary);

  // Standard input, from a pipe and from a file, and the counted lines.
  const std::string onStdin =
      "rule \"OpenSSH failed login\" on standard input, TimesMax 3\n" + summary;
  // The command ends in "- " so that it can be run as it stands or have further options such as
  // --lines appended. The dash selects standard input, and the report then says "standard input"
  // where it otherwise has the path.
  const std::string cmd =
      testsupport::ulvoctlBinary() + " test-rule -c " + dir.path + " '" + kSsh + "' - ";
  r = shell("cat " + dir.file("auth.log") + " | " + cmd);
  EXPECT_EQ(r.out, onStdin) << r.err;
  // The parentheses make dd and ulvoctl share one open file and with it one read position. With
  // bs=1 count=1 dd consumes exactly the "D" of the first line, so ulvoctl must go on from the
  // second byte and neither rewind nor reopen the file. The shortened line still matches, so the
  // totals stay as before.
  r = shell("(dd bs=1 count=1 status=none >/dev/null; " + cmd + "--lines) < " +
            dir.file("auth.log"));
  // Numbers are those of the lines in the input, not of the matches: 5, 7 and 8 are missing
  // because they were not counted. In the sixth line the brackets stand around the peer address,
  // not around the user name that looks like one. The summary follows the marked lines unchanged.
  EXPECT_EQ(
      r.out,
      // The first byte was read already: the pass starts where standard input stands.
      "1: ec 16 10:00:01 host sshd[812]: Failed password for admin from [[203.0.113.5]] port 51234 "
      "ssh2\n"
      "2: Dec 16 10:00:02 host sshd[812]: Failed password for root from [[203.0.113.5]] port 51235 "
      "ssh2\n"
      "3: Dec 16 10:00:03 host sshd[812]: Invalid user admin from [[203.0.113.5]] port 51236\n"
      "4: Dec 16 10:00:04 host sshd[813]: Invalid user pi from [[198.51.100.7]] port 40000\n"
      "6: Dec 16 10:00:06 host sshd[815]: Invalid user 192.0.2.1 from [[198.51.100.7]] port "
      "40001\n" +
          onStdin)
      << r.err;
  // The whole of standard error is compared: the IP list's pattern, then the empty DNS list.
  // Keeping this echo off standard output leaves the report there by itself, which the JSON run
  // below relies on when it hands r.out to jq.
  EXPECT_EQ(r.err, "^127\\.|^::1$\n\n") << "the loader's echo goes to standard error";

  // ASSERT rather than EXPECT, because after a failed run there is no JSON worth parsing.
  r = ctl({"test-rule", "-c", dir.path, kSsh, dir.file("auth.log"), "--lines", "--json"});
  ASSERT_EQ(r.status, 0);
  // "begin" is the zero-based offset of the address in its line. The prefix up to "sshd[812]: "
  // has 32 characters and "Failed password for admin from " has 31, which gives 63; "root" is one
  // letter shorter, so 62. In the sixth line the offset is 32 + 28 = 60, behind the user name,
  // which starts at 45.
  EXPECT_EQ(
      jq("[.lines_read, .lines_excluded, .lines_matching, [.lines[] | [.line, .address, .begin]], "
         "[.addresses[] | [.address, .count, .queued]]]",
         r.out),
      "[8,1,5,[[1,\"203.0.113.5\",63],[2,\"203.0.113.5\",62],[3,\"203.0.113.5\",56],"
      "[4,\"198.51.100.7\",53],[6,\"198.51.100.7\",60]],"
      "[[\"203.0.113.5\",3,true],[\"198.51.100.7\",2,false]]]\n")
      << r.out;
}

// An address of the trusted-ip list, by a pattern line or a network line,
// is trusted, not "would be queued": the blocker would skip it.
TEST_F(Offline, TestRuleSaysTrustedForTrustedAddresses) {
  // The run with the unchanged list comes first, to show that the address would be queued as
  // things stand. Only then does the different wording in the loop prove that the list made the
  // difference.
  RunResult r = ctl({"test-rule", "-c", dir.path, kSsh, dir.file("auth.log")});
  ASSERT_NE(r.out.find("  203.0.113.5          3  would be queued\n"), std::string::npos) << r.out;
  // Two ways to trust the same address: an anchored pattern that names it, and a network in CIDR
  // form that contains it. The second list starts with a comment line, so it also checks that such
  // lines are passed over.
  for (const std::string list : {"^203\\.0\\.113\\.5$\n", "# the office\n203.0.113.0/24\n"}) {
    // Replaces the whole list, the examples' loopback pattern included. The next ctl() call is a
    // new process and reads the file afresh, so nothing has to be reloaded.
    writeFile(dir.file("trusted-ip.txt"), list);
    r = ctl({"test-rule", "-c", dir.path, kSsh, dir.file("auth.log")});
    EXPECT_EQ(r.status, 0) << r.err;
    // The line of the second address is part of the searched text, to show that an address outside
    // the list keeps its plain form with nothing behind the count.
    EXPECT_NE(r.out.find("  203.0.113.5          3  trusted, would not be blocked\n"
                         "  198.51.100.7         2\n"),
              std::string::npos)
        << list << r.out;
    // The JSON keeps the two facts apart: "queued" stays true because the count reached TimesMax,
    // and "trusted" is a field beside it. The text report shows one outcome, in which trust wins.
    // A reader of the JSON has to look at both fields.
    r = ctl({"test-rule", "-c", dir.path, kSsh, dir.file("auth.log"), "--json"});
    EXPECT_EQ(jq("[.addresses[] | [.address, .queued, .trusted]]", r.out),
              "[[\"203.0.113.5\",true,true],[\"198.51.100.7\",false,false]]\n")
        << list;
  }
}

// --lines marks the address where the line has it, in whatever spelling:
// the count goes to its canonical form, the mark and the offsets to the
// text the rule's ip pattern took.
TEST_F(Offline, TestRuleMarksEachAddressAsTheLineSpellsIt) {
  // Four spellings of three addresses. The second and third are the same IPv6 address, compressed
  // and written out, and must add up to a count of 2. The last is an IPv4 address in its
  // IPv6-mapped form and must be counted as plain IPv4.
  const Lines spellings = {"203.0.113.5", "2001:db8::1", "2001:0db8:0000:0000:0000:0000:0000:0001",
                           "::ffff:198.51.100.7"};
  const std::string head = "Dec 16 10:00:01 host sshd[812]: Failed password for root from ";
  std::string log, marked, json;
  // Builds the log and both expected outputs from the same list, so a further spelling needs a
  // change here and in the expected counts below. Every line has the same head, so every address
  // starts at head.size(), which is 32 + 30 = 62.
  for (size_t i = 0; i < spellings.size(); ++i) {
    log += head + spellings[i] + " port 22 ssh2\n";
    marked += std::to_string(i + 1) + ": " + head + "[[" + spellings[i] + "]] port 22 ssh2\n";
    json += std::string(i ? "," : "") + "[\"" + spellings[i] + "\"," + std::to_string(head.size()) +
            "]";
  }
  writeFile(dir.file("v6.log"), log);

  RunResult r = ctl({"test-rule", "-c", dir.path, kSsh, dir.file("v6.log"), "--lines"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares just the beginning of the output, as long as the marked lines are, because the
  // summary follows them.
  EXPECT_EQ(r.out.substr(0, marked.size()), marked) << r.out;

  r = ctl({"test-rule", "-c", dir.path, kSsh, dir.file("v6.log"), "--lines", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The lines carry the address as it was spelled, the totals its canonical form. The totals come
  // with the highest count first; the two addresses with a count of 1 follow in address order, not
  // in the order the log has them.
  EXPECT_EQ(jq("[[.lines[] | [.address, .begin]], [.addresses[] | [.address, .count]]]", r.out),
            "[[" + json + "],[[\"2001:db8::1\",2],[\"198.51.100.7\",1],[\"203.0.113.5\",1]]]\n")
      << r.out;
}

TEST_F(Offline, TestRuleTakesAnyLogRuleEnabledOrNot) {
  // The HTTP rule of the examples: the client address first in the line,
  // whatever other address follows.
  writeFile(dir.file("access.log"),
            "203.0.113.9 - - [15/Dec/2026:16:00:00 +0000] \"GET /.env HTTP/1.1\" 404 153 \"-\" "
            "\"curl/8.0 (198.51.100.20)\"\n"
            "203.0.113.9 - - [15/Dec/2026:16:00:01 +0000] \"GET /index.html HTTP/1.1\" 200 512 "
            "\"-\" \"curl/8.0\"\n"
            "198.51.100.20 - - [15/Dec/2026:16:00:02 +0000] \"POST /xmlrpc.php HTTP/1.1\" 404 153 "
            "\"-\" \"x\"\n");
  // The example configuration has this rule disabled, and test-rule runs it all the same. The
  // second line of the log has status 200 and does not match. The address in the browser field of
  // the first line must not be counted, or the second address would show 2 instead of 1.
  RunResult r =
      ctl({"test-rule", "-c", dir.path, "HTTP scanner", dir.file("access.log"), "--lines"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1: [[203.0.113.9]] - - [15/Dec/2026:16:00:00 +0000] \"GET /.env HTTP/1.1\" 404 153 "
            "\"-\" \"curl/8.0 (198.51.100.20)\"\n"
            "3: [[198.51.100.20]] - - [15/Dec/2026:16:00:02 +0000] \"POST /xmlrpc.php HTTP/1.1\" "
            "404 153 \"-\" \"x\"\n"
            "rule \"HTTP scanner\" on " +
                dir.file("access.log") +
                ", TimesMax 5\n"
                "lines read:         3\n"
                "lines matching:     2\n"
                "lines excluded:     0\n"
                "addresses:          2\n"
                "  198.51.100.20         1\n"
                "  203.0.113.9           1\n"
                "would queue:        0 addresses (none reaches TimesMax)\n");

  // A disabled rule gets the loader's defaults, with its warnings.
  writeFile(dir.file("config.xml"),
            "<config><logmonitor><logfilerule><name>bare</name><logpath>/nonexistent</logpath>"
            "<error>Failed</error><enable>false</enable></logfilerule></logmonitor></config>");
  // The log comes from the command line, so the rule's own <logpath> need not exist. "Failed" is
  // found in the first, second and seventh sample lines. The seventh counts here because this rule
  // has no <exclude>, and that makes 3 matches. TimesMax 1 is the default for the missing element.
  r = ctl({"test-rule", "-c", dir.path, "bare", dir.file("auth.log")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("TimesMax 1\nlines read:         8\nlines matching:     3\n"),
            std::string::npos)
      << r.out;
  // Standard error also carries the echo of the trust lists, so just the last three lines are
  // compared. The size is asserted first, as err.end() - 3 would otherwise point before the start
  // of a shorter list.
  Lines err = unstampLines(r.err);
  ASSERT_GE(err.size(), 3u) << r.err;
  EXPECT_EQ(Lines(err.end() - 3, err.end()),
            (Lines{"WARN |Rule \"bare\" set parameter <ip> default value "
                   "\"(\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})\"",
                   "WARN |Rule \"bare\" set parameter <timesmax> default value 1",
                   "WARN |Rule \"bare\" set parameter <interval> default value 2"}));
}

TEST_F(Offline, TestRuleErrors) {
  // One failing call of test-rule and what it has to end with. The loop uses args[3], the rule
  // name, as the label of a failure, so every case needs at least four arguments. An empty err
  // skips the message and leaves the status and the empty standard output to be checked.
  struct Case {
    std::vector<std::string> args;
    // 1 where the configuration, the rule or the log cannot be used, 2 where the command line
    // itself is incomplete, as in the last case, which names no log.
    int status;
    std::string err;  // the last line of standard error, unstamped
  };
  TempDir bad;
  // The rule is disabled, and its broken pattern still has to stop the command: test-rule needs
  // the pattern compiled whether or not the daemon would run the rule.
  writeFile(
      bad.file("config.xml"),
      "<config><logmonitor><logfilerule><name>bad</name><error>a(b</error><enable>false</enable>"
      "</logfilerule></logmonitor></config>");
  const Case cases[] = {
      {{"test-rule", "-c", dir.path, "nope", "-"},
       1,
       "ulvoctl: no log-file rule named \"nope\" (there are \"OpenSSH failed login\", "
       "\"OpenSSH failed login (journal)\", \"HTTP scanner\", \"openssh\", "
       "\"openssh-aggressive\", \"dropbear\", \"nginx-auth\", \"apache-auth\", \"http-scan\", "
       "\"postfix-sasl\", \"dovecot\", \"vsftpd\", \"proftpd\", \"pure-ftpd\", \"mariadb\", "
       "\"nginx-limit-req\", \"nginx-bad-request\", "
       "\"pam-generic\", \"exim\", \"openvpn\", \"postgresql\", \"postgresql-aggressive\", "
       "\"named-refused\", \"haproxy\", \"squid\", \"squid-aggressive\", \"xrdp\", \"courier\", "
       "\"cyrus\", \"roundcube\", \"wordpress\", "
       "\"wordpress-aggressive\", \"apache-probe\", \"cockpit\", \"mumble-server\")"},
      {{"test-rule", "-c", dir.path, kSsh, dir.file("missing.log")},
       1,
       "ulvoctl: cannot open " + dir.file("missing.log") + ": no such file or directory"},
      // A directory read as no lines, and a FIFO held ulvoctl for ever.
      {{"test-rule", "-c", dir.path, kSsh, dir.path},
       1,
       "ulvoctl: cannot read " + dir.path +
           ": not a regular file (give a log file, or - for standard input)"},
      {{"test-rule", "-c", dir.path, kSsh, dir.file("fifo")},
       1,
       "ulvoctl: cannot read " + dir.file("fifo") +
           ": not a regular file (give a log file, or - for standard input)"},
      // The loader's own Fatal texts, as the daemon would end with them.
      {{"test-rule", "-c", dir.file("none"), kSsh, "-"},
       1,
       "FATAL|Config file " + dir.file("none") + "/config.xml not found"},
      {{"test-rule", "-c", bad.path, "bad", "-"},
       1,
       "FATAL|Rule \"bad\" invalid patern in element <error>: missing ): a(b"},
      {{"test-rule", "-c", dir.path, kSsh}, 2, ""},
  };
  // The FIFO has to exist before the loop, or its case would end with "cannot open" like the
  // missing file. Nothing ever opens it for writing, so a plain blocking open for reading would
  // wait without end; the command must see what kind of file it is before it gets that far.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const Case& c : cases) {
    RunResult r = ctl(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[3];
    // A failed run must leave standard output empty, so that a script reading the report cannot
    // take part of one for a result. The message goes to standard error.
    EXPECT_EQ(r.out, "") << c.args[3];
    Lines err = unstampLines(r.err);
    if (!c.err.empty()) {
      ASSERT_FALSE(err.empty()) << c.args[3];
      // Compares the last line alone, since the loader may have written its echo or warnings ahead
      // of the error.
      EXPECT_EQ(err.back(), c.err);
    }
  }

  // The daemon ends with the same line for the same directory.
  RunResult daemon = testsupport::run(testsupport::ulvoBinary(), {"-c", dir.file("none")});
  // The same Fatal line, but on standard output: the daemon logs there, whereas test-rule keeps
  // that stream for its report and sends the loader's lines to standard error.
  EXPECT_EQ(unstampLines(daemon.out),
            Lines{"FATAL|Config file " + dir.file("none") + "/config.xml not found"});

  // A line too long for the monitor is dropped whole and the pass goes on,
  // as in the daemon.
  writeFile(dir.file("long.log"), std::string(70000, 'x') + "\n" + kAuthLog);
  // The file has nine lines and the report says 8 read: the dropped line of 70000 characters is
  // not counted as read either. The five matches behind it show that reading picks up again at the
  // next line start.
  RunResult r = ctl({"test-rule", "-c", dir.path, kSsh, dir.file("long.log")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("lines read:         8\nlines matching:     5\n"), std::string::npos)
      << r.out;
}

// With any block-policy element, the check shows every rule's effective
// block times, mode and ports after the other settings.
TEST_F(Offline, CheckShowsTheBlockPolicyOfEveryRule) {
  // The test edits the configuration that SetUp wrote, in memory, and writes it back once. The
  // policy goes in just before </settings> as the general default, and the honeypot rule gets
  // values of its own to set against it.
  std::string config = readFile(dir.file("config.xml"));
  config = replaceFirst(config, "</settings>",
                        "<block><times>10m 1w</times><forget>30d</forget></block></settings>");
  config =
      replaceFirst(config, "<bind>:2323</bind>",
                   "<bind>:2323</bind><blocktimes>1d forever</blocktimes><ports>23,2323</ports>"
                   "<mode>watch</mode>");
  writeFile(dir.file("config.xml"), config);
  RunResult r = ctl({"check", "-c", dir.path, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The filter keeps the lines that mention block times, and [0:3] the first three: the general
  // policy, the honeypot rule and the first log-file rule. The honeypot rule shows its own times,
  // mode and ports. The log-file rule sets none of these and must show the inherited "10m 1w",
  // block and all.
  EXPECT_EQ(jq("[.effective[] | select(test(\"block times\"))][0:3]", r.out),
            "[\"block policy: block times 10m 1w, mode block, ports all, forget after 30d, own "
            "addresses trusted\",\"honeypot rule \\\"Telnet honeypot\\\": block times 1d "
            "forever, mode watch, ports 23,2323\",\"log-file rule \\\"OpenSSH failed login\\\": "
            "block times 10m 1w, mode block, ports all\"]\n");
}

// The fleet, the block lists and the notify targets get a line each, with
// no credentials of a URL and no target's URL.
TEST_F(Offline, CheckShowsTheFleetListsAndTargets) {
  // The list file has to exist for the first blocklist, which names a local path as its source;
  // the second names a URL. Between them they cover both kinds of source as check prints them.
  writeFile(dir.file("drop.txt"), "203.0.113.0/24\n");
  std::string config = readFile(dir.file("config.xml"));
  // The searched text spans two lines and includes the six spaces of indentation between them,
  // because <enable>false</enable> alone would hit whichever element comes first in the file. The
  // indentation in the example has to stay the same for this to match.
  config = replaceFirst(config, "<enable>false</enable>\n      <url>nats://127.0.0.1:4222</url>",
                        "<enable>true</enable><url>nats://svc:pw@127.0.0.1:4222</url>");
  config = replaceFirst(config, "/etc/ulvo/fleet.cred", dir.file("fleet.cred"));
  config = replaceFirst(config, "<node></node>", "<node>web1</node>");
  writePrivate(dir.file("fleet.cred"), "token t0k\n");
  // Placed right behind </settings>, so the added target comes before the examples' own notify
  // targets. The slice [0:4] below depends on this order.
  config = replaceFirst(
      config, "</settings>",
      "</settings><blocklists><blocklist><name>drop</name><source>" + dir.file("drop.txt") +
          "</source></blocklist><blocklist><name>feed</name>"
          "<source>https://u:p@lists.example/feed.txt</source><mode>watch</mode><refresh>3600"
          "</refresh></blocklist></blocklists><notify><target><name>hook</name><kind>webhook"
          "</kind><url>https://hooks.example/T0KEN</url><events>block, fatal</events></target>"
          "</notify>");
  writeFile(dir.file("config.xml"), config);
  RunResult r = ctl({"check", "-c", dir.path, "--json"});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // What has to be gone from the expected lines: the user part of the fleet URL, the user part of
  // the feed URL, and the whole URL of the notify target, which is described by kind and events
  // alone. The first list has no <refresh> and shows the default of 86400 s; the second shows its
  // own 3600 s.
  EXPECT_EQ(jq("[.effective[] | select(test(\"^(fleet|block list|notify)\"))][0:4]", r.out),
            "[\"fleet: servers nats://127.0.0.1:4222, stream ULVO, subject ulvo.offences, node "
            "web1, TLS off, signing off, accept unban off\",\"block list \\\"drop\\\": " +
                dir.file("drop.txt") +
                ", mode block, refresh 86400 s\",\"block list \\\"feed\\\": "
                "https://lists.example/feed.txt, mode watch, refresh 3600 s\",\"notify target "
                "\\\"hook\\\": webhook, events block, fatal\"]\n");
  // These two searches run over the complete JSON text, not just the effective lines picked out
  // above, so a credential in any other field would be found too.
  EXPECT_EQ(r.out.find("T0KEN"), std::string::npos);
  EXPECT_EQ(r.out.find(":pw@"), std::string::npos);
}

TEST_F(Offline, CheckPrintsWhatTheDaemonWouldAndWhetherItWouldStart) {
  RunResult r = ctl({"check", "-c", dir.path});
  EXPECT_EQ(r.status, 0) << r.err;
  // Compares the full output, in order: the loader's echo, the settings, the result of loading the
  // database, the effective settings and the verdict. Every rule and notify target of the example
  // configuration has its line here, so a change to the examples has to be carried over to this
  // list and to the line count further down.
  EXPECT_EQ(
      unstampLines(r.out),
      (Lines{"^127\\.|^::1$",
             "",  // the trust lists' echo
             "Trusted IP \"^127\\.|^::1$\"",
             "Trusted DNS \"\"",
             "Database \"" + dir.file("ipdb.csv") + "\"",
             "Control socket \"/run/ulvo/ulvo.sock\"",
             "INFO |Load database with 0 records",
             "effective settings:",
             "  firewall mode: iptables",
             "  Docker support: off",
             "  IPv6 prefix: 128",
             "  control socket: /run/ulvo/ulvo.sock",
             "  honeypot rule \"Telnet honeypot\": port :2323",
             "  log-file rule \"OpenSSH failed login\" (disabled): file /var/log/auth.log, "
             "interval 5, timesmax 3, findtime 600",
             "  log-file rule \"OpenSSH failed login (journal)\" (disabled): journal "
             "_SYSTEMD_UNIT=ssh.service, interval 5, timesmax 3, findtime 600",
             "  log-file rule \"HTTP scanner\" (disabled): file /var/log/nginx/access.log, "
             "interval 60, timesmax 5, findtime 0",
             "  log-file rule \"openssh\" (disabled): journal _SYSTEMD_UNIT=ssh.service, "
             "else file /var/log/auth.log, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"openssh-aggressive\" (disabled): journal "
             "_SYSTEMD_UNIT=ssh.service, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"dropbear\" (disabled): file /var/log/auth.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"nginx-auth\" (disabled): file /var/log/nginx/error.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"apache-auth\" (disabled): file /var/log/apache2/error.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"http-scan\" (disabled): file /var/log/nginx/access.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"postfix-sasl\" (disabled): file /var/log/mail.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"dovecot\" (disabled): file /var/log/mail.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"vsftpd\" (disabled): file /var/log/vsftpd.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"proftpd\" (disabled): file /var/log/proftpd/proftpd.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"pure-ftpd\" (disabled): journal "
             "_SYSTEMD_UNIT=pure-ftpd.service, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"mariadb\" (disabled): file /var/log/mysql/error.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"nginx-limit-req\" (disabled): file /var/log/nginx/error.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"nginx-bad-request\" (disabled): file "
             "/var/log/nginx/access.log, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"pam-generic\" (disabled): file /var/log/auth.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"exim\" (disabled): file /var/log/exim4/mainlog, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"openvpn\" (disabled): file /var/log/openvpn/openvpn.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"postgresql\" (disabled): file "
             "/var/log/postgresql/postgresql-15-main.log, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"postgresql-aggressive\" (disabled): file "
             "/var/log/postgresql/postgresql-15-main.log, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"named-refused\" (disabled): journal "
             "_SYSTEMD_UNIT=named.service, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"haproxy\" (disabled): file /var/log/haproxy.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"squid\" (disabled): file /var/log/squid/access.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"squid-aggressive\" (disabled): file "
             "/var/log/squid/access.log, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"xrdp\" (disabled): file /var/log/xrdp-sesman.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"courier\" (disabled): file /var/log/mail.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"cyrus\" (disabled): file /var/log/mail.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"roundcube\" (disabled): file "
             "/var/log/roundcube/errors.log, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"wordpress\" (disabled): file "
             "/var/log/apache2/access.log, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"wordpress-aggressive\" (disabled): file "
             "/var/log/apache2/access.log, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"apache-probe\" (disabled): file "
             "/var/log/apache2/error.log, interval 5, timesmax 5, findtime 600",
             "  log-file rule \"cockpit\" (disabled): file /var/log/auth.log, "
             "interval 5, timesmax 5, findtime 600",
             "  log-file rule \"mumble-server\" (disabled): file "
             "/var/log/mumble-server/mumble-server.log, interval 5, timesmax 5, findtime 600",
             "  notify target \"ops-chat\": webhook, events block repair silent reload fatal "
             "fleet",
             "  notify target \"ntfy\": webhook, events block",
             "  notify target \"admin-mail\": mail, events repair silent reload fatal",
             "  notify target \"abuseipdb\": abuseipdb, events block",
             "configuration OK: the daemon would start"}));
  // The database is missing at this point, and the run above still reported 0 records and a good
  // start. check has to come to that result without leaving an empty database behind.
  EXPECT_NE(access(dir.file("ipdb.csv").c_str(), F_OK), 0) << "check creates nothing";

  // One well-formed record: eight fields separated by semicolons. The next run must report 1
  // record instead of 0.
  writeFile(dir.file("ipdb.csv"),
            "192.0.2.1;2024-05-01T13:45:10Z;2024-05-01T13:45:10Z;1714571110;1;true;\"ssh\";-\n");
  writeFile(dir.file("config.xml"),
            replaceFirst(readFile(dir.file("config.xml")), "<socket>/run/ulvo/ulvo.sock</socket>",
                         "<socket></socket>"));
  // The same check as JSON, now with an empty <socket> element, which turns the control socket
  // off.
  r = ctl({"check", "-c", dir.path, "--json"});
  EXPECT_EQ(r.status, 0);
  // [3:] leaves out the two trust lists and the database path, so what remains of the settings is
  // the control socket. .effective[3] is the fourth effective line, after firewall mode, Docker
  // support and IPv6 prefix. On a configuration that would start, "fatal" is null and the list of
  // unknown elements is empty rather than absent.
  EXPECT_EQ(
      jq("[.would_start, .settings[3:], (.later | test(\"Load database with 1 records\")), .fatal, "
         ".effective[3], .unknown_elements]",
         r.out),
      "[true,[\"Control socket off\"],true,null,\"control socket: off\",[]]\n");

  // A broken database stops the start.
  writeFile(dir.file("ipdb.csv"), "192.0.2.1;only;three\n");
  r = ctl({"check", "-c", dir.path});
  EXPECT_EQ(r.status, 1);
  Lines lines = unstampLines(r.out);
  // How 53 comes about: 7 lines up to the database result, the heading, 4 general settings, 1
  // honeypot rule, 35 log-file rules, 4 notify targets and the verdict. So the effective settings
  // are still printed when the database cannot be loaded. The count is asserted because the lines
  // are indexed next.
  ASSERT_EQ(lines.size(), 53u) << r.out;
  EXPECT_EQ(lines[5], "Control socket off") << "the settings come before the database";
  EXPECT_EQ(
      lines[6],
      "FATAL|Record in database contains invalid amound of fileds. Should be 8. Found 3. Line 1");
  EXPECT_EQ(lines.back(), "configuration error: the daemon would not start");
}

TEST_F(Offline, CheckOfABrokenConfigurationShowsTheDaemonsOwnOutput) {
  // An enabled rule whose log file is missing, after warnings of its own.
  TempDir bad;
  // The log file is named but not created, and the rule is enabled, so the daemon cannot start.
  // The directory holds nothing else, in particular no trust lists, so their contents do not
  // appear in the output.
  writeFile(
      bad.file("config.xml"),
      "<config><logmonitor><logfilerule><name>web</name><logpath>" + bad.file("access.log") +
          "</logpath><error>404</error><enable>true</enable></logfilerule></logmonitor></config>");
  // The daemon can be run to its end here because the configuration makes it exit. Its real output
  // then serves as the expected text, so check is held to what the daemon prints and not to a copy
  // of it kept in this test.
  RunResult daemon = testsupport::run(testsupport::ulvoBinary(), {"-c", bad.path});
  ASSERT_EQ(daemon.status, 1);
  RunResult r = ctl({"check", "-c", bad.path});
  EXPECT_EQ(r.status, 1);
  Lines want = unstampLines(daemon.out);
  want.push_back("configuration error: the daemon would not start");
  EXPECT_EQ(unstampLines(r.out), want);
  // Fixes the number of lines as well, since the comparison above would also hold if both programs
  // printed nothing beyond the verdict.
  EXPECT_EQ(want.size(), 4u);  // two Warn lines, the Fatal line, the verdict

  // Two broken rules: the daemon ends with the first, check names both.
  writeFile(bad.file("config.xml"),
            "<config><logmonitor><logfilerule><name>web</name><logpath>" + bad.file("access.log") +
                "</logpath><error>404</error><enable>true</enable></logfilerule><logfilerule><name>"
                "db</name><logpath>" +
                bad.file("db.log") +
                "</logpath><error>x</error><enable>true</enable></logfilerule></logmonitor></"
                "config>");
  daemon = testsupport::run(testsupport::ulvoBinary(), {"-c", bad.path});
  r = ctl({"check", "-c", bad.path});
  EXPECT_EQ(r.status, 1);
  want = unstampLines(daemon.out);
  // The second rule's problem comes as an ERROR line of check's own, after the daemon's Fatal line
  // and before the verdict. The first rule is not named a second time, as the Fatal line already
  // covers it.
  want.push_back("ERROR: Invalid configuration. In rule \"db\" logfile " + bad.file("db.log") +
                 " not found");
  want.push_back("configuration error: the daemon would not start");
  EXPECT_EQ(unstampLines(r.out), want);
}

// A drop-in's values are marked with its name where check shows them, and
// a last line says what it changed; the other lines stay as they were.
TEST_F(Offline, CheckShowsWhereADropInsValuesComeFrom) {
  // Taken before conf.d exists. The expected output is this run with a few lines replaced, so any
  // other line that a drop-in changed would show as a difference.
  const Lines before = unstampLines(ctl({"check", "-c", dir.path}).out);
  ASSERT_EQ(mkdir(dir.file("conf.d").c_str(), 0755), 0);
  // A drop-in finds its rule by name and replaces just the elements it gives; interval and
  // findtime keep the values of config.xml. The first rule becomes enabled, so it also gets a log
  // file that exists, or the check would end with an error.
  writeFile(dir.file("conf.d/10-local.xml"),
            "<config><logmonitor><logfilerule><name>OpenSSH failed login</name><logpath>" +
                dir.file("auth.log") +
                "</logpath><enable>true</enable></logfilerule><logfilerule><name>openssh</name>"
                "<timesmax>10</timesmax></logfilerule></logmonitor></config>\n");
  RunResult r = ctl({"check", "-c", dir.path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Lines lines = unstampLines(r.out);
  Lines want = before;
  // Finds the expected line by its beginning and returns its position, for replacing the line or
  // inserting before it. It searches anew at each call, which matters because an insertion into
  // the vector makes earlier iterators invalid.
  auto line = [&](const std::string& start) {
    auto at = std::find_if(want.begin(), want.end(),
                           [&](const std::string& l) { return l.starts_with(start); });
    EXPECT_NE(at, want.end()) << start;
    return at;
  };
  *line("  log-file rule \"OpenSSH failed login\" (disabled)") =
      "  log-file rule \"OpenSSH failed login\" (enabled in conf.d/10-local.xml): file " +
      dir.file("auth.log") + " (conf.d/10-local.xml), interval 5, timesmax 3, findtime 600";
  *line("  log-file rule \"openssh\"") =
      "  log-file rule \"openssh\" (disabled): journal _SYSTEMD_UNIT=ssh.service, else file "
      "/var/log/auth.log, interval 5, timesmax 10 (conf.d/10-local.xml), findtime 600";
  // Inserted before the verdict, which stays the last line. The elements are listed per rule, in
  // the order the drop-in has them.
  want.insert(line("configuration OK"),
              "  drop-in conf.d/10-local.xml: log-file rule \"OpenSSH failed login\": logpath, "
              "enable; log-file rule \"openssh\": timesmax");
  EXPECT_EQ(lines, want);

  // test-rule takes the rule as the drop-ins leave it: three lines are
  // no longer enough.
  writeFile(dir.file("conf.d/15-ssh.xml"),
            "<config><logmonitor><logfilerule><name>OpenSSH failed login</name><timesmax>4"
            "</timesmax></logfilerule></logmonitor></config>\n");
  // Both drop-ins name this rule, and they add up: 10-local.xml enabled it and 15-ssh.xml raises
  // TimesMax from 3 to 4.
  r = ctl({"test-rule", "-c", dir.path, kSsh, dir.file("auth.log")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The newline directly behind the count is the point of this search: with 3 matches against a
  // limit of 4, no "would be queued" may follow.
  EXPECT_NE(r.out.find("  203.0.113.5          3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TimesMax 4\n"), std::string::npos) << r.out;

  // A broken drop-in: the daemon's Fatal line, naming the file and where.
  writeFile(dir.file("conf.d/20-broken.xml"), "<config>\n<settings>\n</config>\n");
  // </config> arrives on the third line while <settings> is still open. The two intact drop-ins do
  // not help: one unreadable file keeps the daemon from starting.
  r = ctl({"check", "-c", dir.path});
  EXPECT_EQ(r.status, 1);
  lines = unstampLines(r.out);
  // Exactly three lines: the Fatal line, the parser's position and reason, and the verdict. No
  // settings are printed, because there is no complete configuration to take them from.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "FATAL|Failed encode configuration file \"" +
                          dir.file("conf.d/20-broken.xml") +
                          "\" Check with xmllint if file XML conform.");
  EXPECT_EQ(lines[1], dir.file("conf.d/20-broken.xml") + ":3:3: mismatched tag");
  EXPECT_EQ(lines[2], "configuration error: the daemon would not start");
}

// Misspelled elements are passed over, as the daemon always has: check
// names each, with its path, as the last lines before the verdict, and the
// verdict and exit status stay those of the configuration as it loads.
TEST_F(Offline, CheckNamesEveryUnknownElement) {
  // The untouched text is kept for the second half of the test, which makes a different
  // misspelling from the same starting point.
  const std::string good = readFile(dir.file("config.xml"));
  // Element names are case-sensitive in XML, so timesMax is another element than timesmax. The
  // opening and closing tags are changed in two steps; with one of them left as it was, the file
  // would no longer be well-formed and would fail for that reason instead.
  std::string xml = replaceFirst(good, "<timesmax>", "<timesMax>");
  xml = replaceFirst(xml, "</timesmax>", "</timesMax>");
  xml = replaceFirst(xml, "<settings>", "<settings><docker><enable>true</enable></docker>");
  xml = replaceFirst(xml, "<honeypot>", "<honeypot><honeypotRule/>");
  writeFile(dir.file("config.xml"), xml);

  RunResult r = ctl({"check", "-c", dir.path});
  EXPECT_EQ(r.status, 0) << r.err;
  Lines lines = unstampLines(r.out);
  ASSERT_GE(lines.size(), 4u) << r.out;
  // The warnings come in document order: settings, honeypot, logmonitor. The misplaced <docker> is
  // reported once, and the <enable> inside it gets no line of its own. The size was asserted first
  // so that lines.end() - 4 stays within the list.
  EXPECT_EQ(
      Lines(lines.end() - 4, lines.end()),
      (Lines{"WARNING: unknown element config/settings/docker is ignored - check its spelling",
             "WARNING: unknown element config/honeypot/honeypotRule is ignored - check its "
             "spelling",
             "WARNING: unknown element config/logmonitor/logfilerule/timesMax is ignored - "
             "check its spelling",
             "configuration OK: the daemon would start"}));
  EXPECT_EQ(jq(".unknown_elements | length", ctl({"check", "-c", dir.path, "--json"}).out), "3\n");

  // A misspelling that makes the configuration unusable: the check says so,
  // and why it most likely is.
  xml = replaceFirst(good, "<findtime>600</findtime>\n      <enable>false</enable>",
                     "<enable>true</enable>");
  // The rule was enabled by the edit before, and now its log path stands in an element that nobody
  // reads, so for the loader the rule has no logpath at all.
  xml = replaceFirst(xml, "<logpath>/var/log/auth.log</logpath>", "<logPath>auth.log</logPath>");
  writeFile(dir.file("config.xml"), xml);
  r = ctl({"check", "-c", dir.path});
  EXPECT_EQ(r.status, 1);
  lines = unstampLines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  // The three last lines in their order: the Fatal line says what is missing, the warning under it
  // shows the misspelled element that explains it, and the verdict closes the output.
  EXPECT_EQ(lines[lines.size() - 3],
            "FATAL|Invalid configuration. In rule \"OpenSSH failed login\" missing parameter "
            "logpath");
  EXPECT_EQ(lines[lines.size() - 2],
            "WARNING: unknown element config/logmonitor/logfilerule/logPath is ignored - check "
            "its spelling");
}

// The daemon passes unknown elements over as ever, and says so: its output
// is what it was without them, after a Warn line each in check's words.
TEST_F(Offline, DaemonWarnsOfUnknownElements) {
  TempDir bad;
  // Left open, without the closing tag of the rule, so that the two configurations below can share
  // it and the second can add its unknown element inside the rule.
  const std::string rule = "<logmonitor><logfilerule><name>web</name><logpath>" +
                           bad.file("access.log") +
                           "</logpath><error>404</error><enable>true</enable>";
  writeFile(bad.file("config.xml"), "<config>" + rule + "</logfilerule></logmonitor></config>");
  // The reference run. The enabled rule's log file does not exist, so the daemon ends by itself
  // and its output can be compared. <timesmax> is absent in both configurations, so both runs fall
  // back to the same default in the same words.
  RunResult plain = testsupport::run(testsupport::ulvoBinary(), {"-c", bad.path});
  writeFile(
      bad.file("config.xml"),
      "<config><setings/>" + rule + "<timesMax>3</timesMax></logfilerule></logmonitor></config>");
  RunResult misspelt = testsupport::run(testsupport::ulvoBinary(), {"-c", bad.path});
  EXPECT_EQ(misspelt.status, plain.status);
  Lines want{"WARN |unknown element config/setings is ignored - check its spelling",
             "WARN |unknown element config/logmonitor/logfilerule/timesMax is ignored - check its "
             "spelling"};
  // The expected output is the two new warnings followed by everything the reference run printed.
  // An unknown element may thus add a line at the front but change nothing after it.
  for (const std::string& line : unstampLines(plain.out)) want.push_back(line);
  EXPECT_EQ(unstampLines(misspelt.out), want);
  EXPECT_EQ(unstampLines(misspelt.err), unstampLines(plain.err));
}

}  // namespace

// The filters a configuration can take, the warning about a rule on the
// default <ip> pattern, and the rules check --suggest prints for what this
// host has (here: a filter whose log file and program exist).
TEST_F(Offline, FiltersCheckWarningAndSuggest) {
  // Filters are looked up in a "filters" directory beside config.xml. The example files copied by
  // SetUp do not include one, so at first it holds just what this test puts there.
  std::filesystem::create_directory(dir.file("filters"));
  const std::string fixture = testsupport::sourceDir() + "/tests/filters/fixture/filters/tiny.xml";
  writeFile(dir.file("tiny.log"), "");
  // The fixture's filter names a system log that may or may not exist on the host. It is pointed
  // at the empty file created above and given /bin/sh as its program, so that both conditions
  // --suggest looks at are met on any machine that runs this test.
  writeFile(dir.file("filters/tiny.xml"),
            replaceFirst(replaceFirst(readFile(fixture), "/var/log/tiny.log", dir.file("tiny.log")),
                         "<error>", "<program>/bin/sh</program><error>"));
  writeFile(dir.file("filters/broken.xml"), "<filter><service>x</service></filter>");
  RunResult r = ctl({"filters", "-c", dir.path});
  // One invalid filter makes the status 1, yet the valid ones are listed all the same and the
  // broken file is named with its reason.
  EXPECT_EQ(r.status, 1) << "a broken filter";
  EXPECT_NE(r.out.find("  tiny  Tiny test service  its one log  Bad keys and unknown users\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("WARNING: Invalid filter \"" + dir.file("filters/broken.xml") +
                       "\": missing <log>\n"),
            std::string::npos)
      << r.out;

  // The content is the same as that of tiny.xml, so what makes this one a variant is the
  // "-aggressive" ending of its file name.
  writeFile(dir.file("filters/tiny-aggressive.xml"), readFile(dir.file("filters/tiny.xml")));
  r = ctl({"check", "-c", dir.path, "--suggest"});
  // The broken filter is still in the directory. No rule uses it, so it does not turn this check
  // into a failure.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(
      r.out.find("<!-- tiny: Tiny test service, its one log (" + dir.file("tiny.log") +
                 " exists, /bin/sh is installed) -->\n<logfilerule>\n  <filter>tiny</filter>\n"
                 "  <logpath>" +
                 dir.file("tiny.log") + "</logpath>\n"),
      std::string::npos)
      << r.out;
  // An opt-in variant is named, never offered as a rule beside its filter.
  EXPECT_NE(r.out.find("/bin/sh is installed); an opt-in variant of tiny, to enable in its place "
                       "-->\n"),
            std::string::npos)
      << r.out;
  // The comment about the variant is expected above; this makes sure that no ready-made rule for
  // it follows, which a user might paste in beside the one for tiny and so count the same lines
  // twice.
  EXPECT_EQ(r.out.find("<filter>tiny-aggressive</filter>"), std::string::npos) << r.out;
  // So is a filter of its own that says it is opt-in (a forgeable source).
  writeFile(dir.file("filters/tiny-forged.xml"),
            replaceFirst(readFile(dir.file("filters/tiny.xml")), "</description>",
                         ", forgeable (opt-in)</description>"));
  r = ctl({"check", "-c", dir.path, "--suggest"});
  EXPECT_NE(r.out.find("/bin/sh is installed); opt-in, not offered: Bad keys and unknown users, "
                       "forgeable (opt-in) -->\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("<filter>tiny-forged</filter>"), std::string::npos) << r.out;
  // Removed so that the later runs see the same filters as before this step.
  std::filesystem::remove(dir.file("filters/tiny-forged.xml"));

  // An enabled rule on the default <ip> pattern is named; one with a filter is not.
  writeFile(dir.file("config.xml"),
            "<config><logmonitor><logfilerule><name>plain</name><logpath>" + dir.file("tiny.log") +
                "</logpath><error>x</error><enable>true</enable></logfilerule><logfilerule>"
                "<filter>tiny</filter><enable>true</enable></logfilerule></logmonitor></config>");
  // The rule "plain" gives no <ip>, so it runs on the default pattern. The other rule has neither
  // <name> nor <ip>: it goes by the name of its filter and takes the pattern from there, so no
  // warning about "tiny" may appear.
  r = ctl({"check", "-c", dir.path});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("WARNING: rule \"plain\" uses the default <ip> pattern"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("WARNING: rule \"tiny\""), std::string::npos) << r.out;
  r = ctl({"check", "-c", dir.path, "--suggest"});
  // With the filter in use by an enabled rule, the comment says so and names the file that rule
  // reads, in place of a new rule to add.
  EXPECT_NE(r.out.find("<!-- tiny: Tiny test service, its one log (" + dir.file("tiny.log") +
                       " exists, /bin/sh is installed); already enabled in config.xml, reads " +
                       dir.file("tiny.log") + " -->\n"),
            std::string::npos)
      << r.out;
}

// A rule naming a journal and a log file: check says which it reads (the
// journal where it has entries, else the file) and warns of one that would
// read nothing; --suggest names what an enabled rule reads rather than
// only that its file exists.
TEST_F(Offline, CheckSaysWhichSourceARuleWithBothReads) {
  std::filesystem::create_directory(dir.file("filters"));
  // The filter is copied as it is, still naming the system log of the fixture. Both rules below
  // give a <logpath> of their own, so that path does not decide what they read.
  std::filesystem::copy(testsupport::sourceDir() + "/tests/filters/fixture/filters/tiny.xml",
                        dir.file("filters/tiny.xml"));
  const std::string journal = dir.file("journal");
  std::filesystem::create_directory(journal);
  // Creates a journal with a single entry, for tiny.service. appendJournal returns an error text
  // that is empty on success, so comparing with "" also prints the cause when it fails. Without
  // this entry neither rule would have anything in the journal and the test could not tell them
  // apart.
  ASSERT_EQ(testsupport::appendJournal(journal + "/x.journal",
                                       {testsupport::unitEntry("tiny.service", "tinyd[1]: up")}),
            "");
  // Just a path for now. The file is created halfway through, and the first check depends on its
  // absence.
  const std::string quietLog = dir.file("quiet.log");
  // The two rules differ in name, journal unit and log path and share the journal directory. One
  // unit has an entry in it and the other has none, so the choice of source is decided by that
  // alone.
  auto rule = [&](const std::string& name, const std::string& unit, const std::string& log) {
    return "<logfilerule><name>" + name +
           "</name><filter>tiny</filter><journal>_SYSTEMD_UNIT=" + unit + "</journal><journaldir>" +
           journal + "</journaldir><logpath>" + log +
           "</logpath><timesmax>3</timesmax><interval>5</interval><enable>true</enable>"
           "</logfilerule>";
  };
  writeFile(dir.file("config.xml"),
            "<config><logmonitor>" + rule("tiny", "tiny.service", dir.file("tiny.log")) +
                rule("quiet", "none.service", quietLog) + "</logmonitor></config>");
  const std::string readsJournal =
      "Rule \"tiny\" reads the journal in " + journal + " (_SYSTEMD_UNIT=tiny.service)\n";
  const std::string readsFile = "Rule \"quiet\" reads " + quietLog + ": the journal in " + journal +
                                " has no entries for _SYSTEMD_UNIT=none.service\n";
  const std::string nothing = "WARNING: rule \"quiet\" would read nothing: the journal in " +
                              journal + " (_SYSTEMD_UNIT=none.service) has no entries and " +
                              quietLog +
                              " is missing - it is reported silent after 86400 seconds\n";

  const std::string waits = "Rule \"quiet\" reads the journal in " + journal +
                            " (_SYSTEMD_UNIT=none.service): it has no entries yet and " + quietLog +
                            " is missing\n";

  // Still status 0: for a rule with two sources, having nothing to read yet is a warning and no
  // reason not to start. The missing tiny.log does not matter either, because that rule finds its
  // entries in the journal.
  RunResult r = ctl({"check", "-c", dir.path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& line : {readsJournal, waits, nothing})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

  // Once the file is there, the rule has something to read.
  writeFile(quietLog, "");
  r = ctl({"check", "-c", dir.path});
  EXPECT_NE(r.out.find(readsFile), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("would read nothing"), std::string::npos) << r.out;

  // --suggest looks at the log path in the filter itself, not the one in the rule, so the filter
  // is now pointed at a file that exists. No <program> is added this time, and the expected
  // comment therefore speaks of the file alone.
  writeFile(dir.file("tiny.log"), "");
  writeFile(dir.file("filters/tiny.xml"), replaceFirst(readFile(dir.file("filters/tiny.xml")),
                                                       "/var/log/tiny.log", dir.file("tiny.log")));
  r = ctl({"check", "-c", dir.path, "--suggest"});
  // The log file exists by now, and the rule still reads the journal, because that has entries for
  // its unit. The comment has to name the source in use, although it mentions the file as the
  // reason for the suggestion.
  EXPECT_NE(r.out.find("<!-- tiny: Tiny test service, its one log (" + dir.file("tiny.log") +
                       " exists); already enabled in config.xml, reads the journal in " + journal +
                       " (_SYSTEMD_UNIT=tiny.service) -->\n"),
            std::string::npos)
      << r.out;
}
