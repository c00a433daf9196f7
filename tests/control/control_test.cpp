// The control socket: request parsing, reply rendering (checked by jq and
// promtool), the server on a temporary socket with a fake handler, and
// the ulvoctl program against it. Runs as root in a private network
// namespace; peers without privileges are forked children that drop them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "control/handler.h"
#include "control/render.h"
#include "control/server.h"
#include "control/socketclient.h"
#include "ctl/client.h"
#include "ctl/ctlargs.h"
#include "ctl/offline.h"
#include "manager/fixture.h"
#include "protocol/protocol.h"
#include "protocol/text.h"
#include "support/support.h"

using namespace control;
using namespace ctl;
using controltest::ask;
using controltest::connectTo;
using controltest::openFds;
using controltest::readAll;
using controltest::sendText;
using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

const std::string kUlvoctl = testsupport::ulvoctlBinary();
// Serves as both uid and gid of an unprivileged peer. The expected refusal texts spell out "uid
// 1234", so a new value here needs new texts there too.
constexpr uid_t kStranger = 1234;

// ---------------------------------------------------------------------------
// Helpers: raw sockets, descriptors, external checkers.

testsupport::RunResult checkWith(const std::string& script, const std::string& content) {
  // The content goes through a file, so a checker that exits early cannot leave this process
  // blocked on a full pipe. The redirection is appended to the end of the script, so in a pipeline
  // it would feed the last command, not the first.
  TempDir dir;
  writeFile(dir.file("in"), content);
  return run("/bin/sh", {"-c", script + " < " + dir.file("in")});
}

// The filter is placed between single quotes for the shell, so it must not contain one itself. A
// result from jq ends in a newline, which is why expected values end in \n. A failed run gives a
// text starting with "<jq status", which matches no expected JSON and shows jq's own message in
// the test output.
std::string jq(const std::string& filter, const std::string& json) {
  testsupport::RunResult r = checkWith("jq -c '" + filter + "'", json);
  return r.status == 0 ? r.out : "<jq status " + std::to_string(r.status) + ": " + r.err + ">";
}

// Runs fn in a forked child that drops to uid/gid with the given
// supplementary groups first; gives what fn returns, through a pipe. fn
// runs after fork in a process with threads, so it sticks to system calls.
std::string asUser(uid_t uid, gid_t gid, std::vector<gid_t> groups,
                   const std::function<std::string()>& fn) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Exit status 3 marks a failed drop, so the parent's status check fails instead of fn
    // running with too many rights.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
      _exit(3);
    std::string out = fn();
    ssize_t ignored = write(p[1], out.data(), out.size());
    (void)ignored;
    // Leaves without running destructors or exit handlers. The child holds copies of the test's
    // objects, and cleaning them up here would remove temporary directories the parent still uses.
    _exit(0);
  }
  // The parent has to drop its copy of the write end, or the read below would never see the end of
  // the stream.
  close(p[1]);
  std::string out = readAll(p[0]);
  close(p[0]);
  int status = 0;
  // Reaped after the pipe is drained: a child with more output than a pipe holds blocks in write
  // until someone reads, so waiting first could hang both.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

// ---------------------------------------------------------------------------
// Request parsing.

struct ParseCase {
  // What a client would send, without the line end.
  std::string line;
  std::string want;  // requestLine of the result, or "error: TEXT"
};

std::string parsed(const std::string& line) {
  common::Result<Request> r = parseRequest(line, placeholderValidAddress);
  if (!r.ok()) return "error: " + r.error();
  return requestLine(r.value());
}

TEST(Protocol, ParsesRequestsStrictly) {
  // Accepted lines come first, refused ones after the blank line. A duration is written back in
  // its largest whole unit, so 168h becomes 1w. A rule name of 65 characters is one past the
  // limit, and a word after the rule that is no duration counts as an unexpected argument.
  const ParseCase cases[] = {
      {"status", "status"},
      {"  status\t ", "status"},
      {"status --json", "status --json"},
      {"list", "list"},
      {"list --json --blocked", "list --blocked --json"},
      {"show 192.0.2.1", "show 192.0.2.1"},
      {"show 2001:db8::1 --json", "show 2001:db8::1 --json"},
      {"unban 192.0.2.1 --fleet", "unban 192.0.2.1 --fleet"},
      {"unban --all", "unban --all"},
      {"unban --json --all", "unban --all --json"},
      {"forget 192.0.2.1", "forget 192.0.2.1"},
      {"ban 192.0.2.1", "ban 192.0.2.1 manual"},
      {"ban --wait 192.0.2.1 sshd", "ban 192.0.2.1 sshd --wait"},
      {"ban 192.0.2.1 web/scan:80", "ban 192.0.2.1 web/scan:80"},
      {"ban 192.0.2.1 sshd 168h --wait", "ban 192.0.2.1 sshd 1w --wait"},
      {"ban 192.0.2.1 sshd forever", "ban 192.0.2.1 sshd forever"},
      {"list --watched --json", "list --watched --json"},
      {"metrics", "metrics"},
      {"reload", "reload"},

      {"", "error: empty request"},
      {" \t ", "error: empty request"},
      {"STATUS", "error: unknown command \"STATUS\""},
      {"--json status", "error: unknown command \"--json\""},
      {"status now", "error: status: unexpected argument \"now\""},
      {"status --blocked", "error: unknown option \"--blocked\" for status"},
      {"unban 192.0.2.1 --wait", "error: unknown option \"--wait\" for unban"},
      {"unban --all 192.0.2.1", "error: unban: unexpected argument \"192.0.2.1\""},
      {"unban --all --all", "error: unban: repeated option --all"},
      {"unban --all --fleet", "error: unban: --all goes alone, the fleet keeps its blocks"},
      {"forget --all", "error: unknown option \"--all\" for forget"},
      {"list --blocked --blocked", "error: list: repeated option --blocked"},
      {"list --json --json", "error: list: repeated option --json"},
      {"show", "error: show: missing ADDRESS"},
      {"forget --json", "error: forget: missing ADDRESS"},
      {"show 192.0.2.1 192.0.2.2", "error: show: unexpected argument \"192.0.2.2\""},
      {"show 192.0.2.256", "error: invalid address \"192.0.2.256\""},
      {"show 192.0.2.01", "error: invalid address \"192.0.2.01\""},
      {"unban example.org", "error: invalid address \"example.org\""},
      {"ban 192.0.2.1 a;b", "error: invalid rule name \"a;b\""},
      {"ban 192.0.2.1 \"x\"", "error: invalid rule name \"\\\"x\\\"\""},
      {"ban 192.0.2.1 " + std::string(65, 'r'),
       "error: invalid rule name \"" + std::string(65, 'r') + "\""},
      {"ban 192.0.2.1 sshd more", "error: ban: unexpected argument \"more\""},
      {"metrics --json", "error: metrics: no JSON form, the output is Prometheus text"},
      {"reload --json", "error: reload: no JSON form"},
      {"reload now", "error: reload: unexpected argument \"now\""},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(parsed(c.line), c.want) << c.line;
}

TEST(Protocol, AddressesGoThroughTheInjectedValidator) {
  std::vector<std::string> seen;
  AddressValidator onlyOne = [&](std::string_view a) {
    seen.emplace_back(a);
    return a == "198.51.100.7";
  };
  EXPECT_TRUE(parseRequest("unban 198.51.100.7", onlyOne).ok());
  EXPECT_FALSE(parseRequest("unban 192.0.2.1", onlyOne).ok());
  // The exact list also shows that each request asks the validator once, with the address just as
  // it was written.
  EXPECT_EQ(seen, (std::vector<std::string>{"198.51.100.7", "192.0.2.1"}));
}

TEST(Protocol, StatusLineIsOneLine) {
  EXPECT_EQ(statusLine(okReply("x")), "ok\n");
  EXPECT_EQ(statusLine(errorReply("not found")), "error: not found\n");
  // Each line break turns into one blank, so "two\nlines\r" gives "two lines " and then the line
  // end. A break left in the message would end the status line early and make the rest look like a
  // body.
  EXPECT_EQ(statusLine(errorReply("two\nlines\r")), "error: two lines \n");
}

// ---------------------------------------------------------------------------
// Rendering.

TEST(Render, JsonStringsEscapeEverythingThatNeedsIt) {
  // Strings with control bytes or a NUL are given an explicit length, since a plain literal would
  // stop at the NUL. Invalid UTF-8 is replaced byte by byte with U+FFFD (EF BF BD): the overlong
  // pair C0 AF gives two of them, the encoded surrogate ED A0 80 gives three. Byte 7F passes
  // unchanged, as JSON does not require it to be escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {std::string("\n\r\t\x01\x1f\x7f", 6), "\"\\n\\r\\t\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xC0\xAF \xED\xA0\x80",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(jsonString(in), want);
    // With start position 0, rfind looks for the error marker at the very beginning, so npos means
    // that jq accepted the string as JSON.
    EXPECT_EQ(jq(".", jsonString(in)).rfind("<jq", 0), std::string::npos) << want;
  }
}

TEST(Render, TerminalTextEscapesControlsAndBadBytes) {
  std::string out;
  // Four treatments in one string: the escape byte becomes the text \x1b, the backslash is doubled
  // so that it cannot be mistaken for such an escape, the lone FF becomes \xff, and the valid
  // two-byte character stays as it is.
  appendPrintable(out, "a\x1b[31m\\b\xFF\xC3\xA9");
  EXPECT_EQ(out, "a\\x1b[31m\\\\b\\xff\xC3\xA9");
}

// Two records chosen for their edges. The first is blocked and has quotes in its rule and terminal
// control bytes in its host name. The second is not blocked, is kept for good (INT64_MAX) and has
// "-" for its host name. The golden files are built from them too, so a change here changes those
// bodies.
std::vector<RecordInfo> sampleRecords() {
  RecordInfo a;
  a.address = "192.0.2.10";
  a.counter = 3;
  a.blocked = true;
  a.blockEnd = 1714650310;
  a.forgetAt = 1717242310;
  a.rule = "ssh \"auth\"";
  a.hostname = "evil.example\x1b]0;pwned\x07";
  a.firstOffence = "2024-05-01T13:45:10Z";
  a.lastOffence = "2024-05-02T13:45:10Z";
  RecordInfo b;
  b.address = "2001:db8::dead:beef";
  b.counter = 1;
  b.blocked = false;
  b.blockEnd = 1714567710;
  b.forgetAt = INT64_MAX;
  b.rule = "manual";
  b.hostname = "-";
  return {a, b};
}

TEST(Render, RecordListAsAlignedTextAndAsJson) {
  // Pins the zone for the whole process, and tzset makes the C library take it over. The expected
  // texts hold fixed times ending in Z, so they must not depend on where the test runs.
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<RecordInfo> recs = sampleRecords();
  std::vector<std::string> lines = testsupport::splitLines(renderRecords(recs, false));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 7), "ADDRESS");
  EXPECT_EQ(lines[1],
            "192.0.2.10           3      yes      2024-05-02T11:45:10Z  2024-06-01T11:45:10Z  "
            "ssh \"auth\"  evil.example\\x1b]0;pwned\\x07");
  // The second record has a block end set, but it is not blocked, so the column shows "-". A
  // forget time of INT64_MAX reads "never".
  EXPECT_EQ(lines[2],
            "2001:db8::dead:beef  1      no       -                     never                 "
            "manual      -");
  // Every column starts at the same place in every line.
  for (const char* col : {"COUNT", "BLOCKED", "BLOCK ENDS", "FORGOTTEN", "RULE", "HOST"}) {
    // Takes the column's start from the heading and looks at the same offset in the first record:
    // a character must stand there, with a blank just before it.
    size_t at = lines[0].find(col);
    EXPECT_NE(lines[1][at], ' ') << col;
    EXPECT_EQ(lines[1][at - 1], ' ') << col;
  }

  std::string json = renderRecords(recs, true);
  EXPECT_EQ(jq(".records | length", json), "2\n");
  EXPECT_EQ(
      jq(".records[0]", json),
      "{\"address\":\"192.0.2.10\",\"counter\":3,\"blocked\":true,\"block_end\":1714650310,"
      "\"block_end_rfc3339\":\"2024-05-02T11:45:10Z\",\"forget_at\":1717242310,"
      "\"forget_at_rfc3339\":\"2024-06-01T11:45:10Z\",\"rule\":\"ssh \\\"auth\\\"\",\"hostname\":"
      "\"evil.example\\u001b]0;pwned\\u0007\",\"first_offence\":\"2024-05-01T13:45:10Z\","
      "\"last_offence\":\"2024-05-02T13:45:10Z\"}\n");
  EXPECT_EQ(jq(".records[1] | [.hostname, .forget_at, .blocked]", json), "[null,null,false]\n");
  EXPECT_EQ(jq(".records | length", renderRecords({}, true)), "0\n");
  // An empty list still gives a text of exactly one line: its first line end is also its last
  // character.
  EXPECT_EQ(renderRecords({}, false).find('\n'), renderRecords({}, false).size() - 1);

  std::string one = renderRecord(recs[0], false);
  EXPECT_NE(one.find("host name:      evil.example\\x1b]0;pwned\\x07\n"), std::string::npos);
  EXPECT_NE(one.find("block ends:     2024-05-02T11:45:10Z\n"), std::string::npos);
  EXPECT_EQ(jq(".address", renderRecord(recs[0], true)), "\"192.0.2.10\"\n");
  EXPECT_EQ(jq(".", renderOutcome("192.0.2.10", "already blocked", true)),
            "{\"address\":\"192.0.2.10\",\"outcome\":\"already blocked\"}\n");
  EXPECT_EQ(renderOutcome("192.0.2.10", "unblocked", false), "192.0.2.10: unblocked\n");
}

TEST(Render, SortsRecordsByAddress) {
  std::vector<RecordInfo> recs;
  for (const char* a :
       {"2001:db8::1", "10.0.0.2", "junk", "9.255.255.255", "::1", "10.0.0.10", "abc"}) {
    RecordInfo r;
    r.address = a;
    recs.push_back(r);
  }
  sortByAddress(recs);
  std::string order;
  for (const RecordInfo& r : recs) order += r.address + " ";
  EXPECT_EQ(order, "9.255.255.255 10.0.0.2 10.0.0.10 ::1 2001:db8::1 abc junk ");
}

StatusInfo sampleStatus() {
  StatusInfo s;
  s.version = "1.3.0";
  s.pid = 4242;
  s.startTime = 1714567710;
  // 93784 seconds are 86400 + 2 * 3600 + 3 * 60 + 4, which the text form shows as 1d 2h 3m 4s.
  s.uptimeSeconds = 93784;
  s.firewallMode = "iptables";
  // The fields are name, kind, enabled, offences, blocks and unblocks. The third name carries a
  // quote, a backslash, a line break and an invalid byte, so that text, JSON and Prometheus output
  // each have to escape it in their own way.
  s.rules = {{"ssh", "logfile", true, 17, 4, 1},
             {"telnet-trap", "honeypot", false, 0, 0, 0},
             {"we\"ird\\rule\n\xFF", "manual", true, 2, 2, 0}};
  s.recordsTotal = 120;
  s.recordsBlocked = 6;
  s.queueLength = 1;
  s.queueHighWater = 37;
  s.queueCapacity = 100;
  s.lastReseterPass = 1714654110;
  return s;
}

TEST(Render, StatusAsTextAndJson) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Kept for later: the status with rule health must equal this text plus an added table, so
  // health may not alter anything above it.
  std::string text = renderStatus(sampleStatus(), false);
  EXPECT_EQ(testsupport::splitLines(text)[0],
            "ulvo 1.3.0, pid 4242, up 1d 2h 3m 4s (since 2024-05-01T12:48:30Z)");
  for (const char* piece :
       {"records:           120, 6 blocked\n",
        "queue:             1 now, 37 at most, room for 100\n",
        "last reseter pass: 2024-05-02T12:48:30Z\n", "firewall:          iptables\n",
        "  ssh                   logfile   yes      17        4\n",
        "  telnet-trap           honeypot  no       0         0\n",
        "  we\"ird\\\\rule\\x0a\\xff  manual    yes      2         2\n"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;

  std::string json = renderStatus(sampleStatus(), true);
  EXPECT_EQ(
      jq("[.pid, .uptime_seconds, .records.blocked, .queue.high_water, .last_reseter_pass]", json),
      "[4242,93784,6,37,1714654110]\n");
  EXPECT_EQ(jq(".rules[0]", json),
            "{\"name\":\"ssh\",\"kind\":\"logfile\",\"enabled\":true,\"offences\":17,\"blocks\":4,"
            "\"unblocks\":1}\n");
  // A daemon whose reseter has not run yet: the zero time becomes null in JSON and "-" in text
  // instead of a date in 1970.
  StatusInfo fresh;
  EXPECT_EQ(jq(".last_reseter_pass", renderStatus(fresh, true)), "null\n");
  EXPECT_NE(renderStatus(fresh, false).find("last reseter pass: -\n"), std::string::npos);
  // A running log-file rule's health: below the rule table, and in its JSON object.
  StatusInfo withHealth = sampleStatus();
  // A reference into the vector, so each change to it below shows up in the next rendering of
  // withHealth. Adding a rule to the vector after this point could leave it dangling.
  RuleStatus& ssh = withHealth.rules[0];
  ssh.health = true;
  ssh.linesRead = 1234;
  ssh.linesMatched = 12;
  ssh.addressesQueued = 2;
  ssh.lastMatch = 1714654110;
  EXPECT_EQ(renderStatus(withHealth, false), text +
                                                 "log rules:\n"
                                                 "  RULE                  LINES READ  MATCHED   "
                                                 "QUEUED    LAST MATCH\n"
                                                 "  ssh                   1234        12        2"
                                                 "         2024-05-02T12:48:30Z\n");
  EXPECT_EQ(jq(".rules[0] | [.lines_read, .lines_matched, .addresses_queued, .last_match]",
               renderStatus(withHealth, true)),
            "[1234,12,2,1714654110]\n");
  // jq prints null for a missing key just as for a null value, so this holds whether the key is
  // left out or written as null.
  EXPECT_EQ(jq(".rules[0].reads_per_interval", renderStatus(withHealth, true)), "null\n");
  // A rule with findtime that could have no inotify instance.
  ssh.readsPerInterval = true;
  const std::string fellBack = renderStatus(withHealth, false);
  // Cuts the text from the end of the rule's table row, so the comparison covers the note below it
  // and shows that nothing follows. If the row were not found, substr would throw and fail the
  // test.
  EXPECT_EQ(fellBack.substr(fellBack.find("2024-05-02T12:48:30Z\n  ssh ")),
            "2024-05-02T12:48:30Z\n  ssh reads once every interval: no inotify instance\n");
  EXPECT_EQ(jq(".rules[0].reads_per_interval", renderStatus(withHealth, true)), "true\n");
  // Zero stands for "no match so far". It also makes the table row end in "-", which the search
  // for the silence note further down relies on.
  ssh.lastMatch = 0;
  EXPECT_EQ(jq(".rules[0].last_match", renderStatus(withHealth, true)), "null\n");
  // A rule that has read nothing for its silentafter says so, naming its source.
  EXPECT_EQ(jq(".rules[0].silent", renderStatus(withHealth, true)), "false\n");
  ssh.readsPerInterval = false;
  ssh.source = "the journal (_SYSTEMD_UNIT=ssh.service)";
  // A time other than zero is what makes the rule silent; with the default the JSON just above
  // still said false.
  ssh.silentSince = 1714654110;
  const std::string silent = renderStatus(withHealth, false);
  // The search text starts at the "-" that ends the table row; adding 2 skips that dash and its
  // line end, so the comparison begins at the note itself.
  EXPECT_EQ(silent.substr(silent.find("-\n  ssh ") + 2),
            "  ssh is silent: nothing read from the journal (_SYSTEMD_UNIT=ssh.service) since "
            "2024-05-02T12:48:30Z\n");
  EXPECT_EQ(jq(".rules[0] | [.silent, .source]", renderStatus(withHealth, true)),
            "[true,\"the journal (_SYSTEMD_UNIT=ssh.service)\"]\n");
  EXPECT_EQ(durationText(0), "0s");
  // Units below the largest one are kept even when they are zero, while a zero duration is shown
  // in seconds alone.
  EXPECT_EQ(durationText(3600), "1h 0m 0s");
}

TEST(Render, MetricsPassPromtool) {
  Metrics m;
  m.status = sampleStatus();
  m.trustedSkips = 5;
  m.droppedReports = 2;
  m.hostnameLookup = makeHistogram(common::defaultSecondsBounds());
  // Buckets are cumulative, so these five values give the counts expected below: 0.0004 falls
  // under 0.001 (1), the two 0.003 under 0.005 (3), 0.2 is included by the bound 10 (4), and 30
  // fits no finite bound and appears in +Inf alone (5).
  for (double v : {0.0004, 0.003, 0.003, 0.2, 30.0}) observe(m.hostnameLookup, v);
  m.databaseSave = makeHistogram(common::defaultSecondsBounds());
  observe(m.databaseSave, 0.002);
  m.firewallBlocked = 9;
  m.firewallBlockedAfterRepair = 1;
  m.firewallRepairs = 1;
  m.fleetSent = 3;
  m.fleetReceived = 7;
  m.status.rules[0].health = true;
  m.status.rules[0].linesRead = 1234;
  m.status.rules[0].linesMatched = 12;
  m.status.rules[0].addressesQueued = 2;
  m.status.rules[0].lastMatch = 1714654110;
  // Set so that the silent gauge reads 1. The gauge says whether the rule is silent, not since
  // when.
  m.status.rules[0].silentSince = 1714654000;
  std::string text = renderMetrics(m);

  testsupport::RunResult r = checkWith("promtool check metrics", text);
  EXPECT_EQ(r.status, 0) << r.out << r.err << "\n" << text;
  // promtool can print advice about a metric's name or help text, so the output has to be empty as
  // well as the status zero.
  EXPECT_EQ(r.out + r.err, "");

  // Besides plain values this covers the label escapes, where quote, backslash and line break get
  // a backslash and the bad byte becomes U+FFFD. The "failed" series is expected at 0 although no
  // failure was set, so a query finds it before the first one happens.
  for (const char* line : {
           "ulvo_build_info{version=\"1.3.0\"} 1\n",
           "# TYPE ulvo_blocks_total counter\n",
           "ulvo_blocks_total{rule=\"ssh\",kind=\"logfile\"} 4\n",
           "ulvo_unblocks_total{rule=\"ssh\",kind=\"logfile\"} 1\n",
           "ulvo_offences_reported_total{rule=\"we\\\"ird\\\\rule\\n\xEF\xBF\xBD\",kind=\"manual\"}"
           " 2\n",
           "ulvo_trusted_skips_total 5\n",
           "ulvo_dropped_reports_total 2\n",
           "ulvo_queue_length 1\n",
           "ulvo_queue_length_max 37\n",
           "ulvo_hostname_lookup_seconds_bucket{le=\"0.001\"} 1\n",
           "ulvo_hostname_lookup_seconds_bucket{le=\"0.005\"} 3\n",
           "ulvo_hostname_lookup_seconds_bucket{le=\"10\"} 4\n",
           "ulvo_hostname_lookup_seconds_bucket{le=\"+Inf\"} 5\n",
           "ulvo_hostname_lookup_seconds_count 5\n",
           "ulvo_database_save_seconds_count 1\n",
           "ulvo_firewall_blocks_total{result=\"ok\"} 9\n",
           "ulvo_firewall_blocks_total{result=\"repaired\"} 1\n",
           "ulvo_firewall_blocks_total{result=\"failed\"} 0\n",
           "ulvo_firewall_repairs_total 1\n",
           "ulvo_fleet_offences_sent_total 3\n",
           "ulvo_fleet_offences_received_total 7\n",
           "ulvo_rule_lines_read_total{rule=\"ssh\",kind=\"logfile\"} 1234\n",
           "ulvo_rule_lines_matched_total{rule=\"ssh\",kind=\"logfile\"} 12\n",
           "ulvo_rule_addresses_queued_total{rule=\"ssh\",kind=\"logfile\"} 2\n",
           "# TYPE ulvo_rule_last_match_timestamp_seconds gauge\n",
           "ulvo_rule_last_match_timestamp_seconds{rule=\"ssh\",kind=\"logfile\"} 1714654110\n",
           "# TYPE ulvo_rule_silent gauge\n",
           "ulvo_rule_silent{rule=\"ssh\",kind=\"logfile\"} 1\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Only running log-file rules have a health; without one, no such family.
  EXPECT_EQ(text.find("ulvo_rule_lines_read_total{rule=\"telnet-trap\""), std::string::npos);
  // The first rule was the one rule with health, so the whole family must now be gone, not just
  // its sample.
  m.status.rules[0].health = false;
  EXPECT_EQ(renderMetrics(m).find("ulvo_rule_lines_read_total"), std::string::npos);

  // Nothing observed and no rules: still valid.
  Metrics empty;
  r = checkWith("promtool check metrics", renderMetrics(empty));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Render, RuleTestReportAndCountedLines) {
  RuleTestReport rep;
  rep.rule = "ssh";
  rep.file = "-";
  rep.timesMax = 3;
  rep.linesRead = 10;
  rep.linesMatching = 7;
  rep.linesExcluded = 1;
  rep.counts = {{"192.0.2.9", 1, false},
                {"192.0.2.10", 3, true},
                {"192.0.2.1", 3, true},
                {"198.51.100.2", 2, false}};
  std::string text = renderRuleTest(rep, false);
  EXPECT_EQ(text,
            "rule \"ssh\" on standard input, TimesMax 3\n"
            "lines read:         10\n"
            "lines matching:     7\n"
            "lines excluded:     1\n"
            "addresses:          4\n"
            "  192.0.2.1            3  would be queued\n"
            "  192.0.2.10           3  would be queued\n"
            "  198.51.100.2         2\n"
            "  192.0.2.9            1\n"
            "would queue:        2 addresses\n");
  // A trusted address is said to be one, whether it reaches TimesMax or not.
  rep.counts[1].trusted = rep.counts[3].trusted = true;
  EXPECT_NE(renderRuleTest(rep, false)
                .find("  192.0.2.1            3  would be queued\n"
                      "  192.0.2.10           3  trusted, would not be blocked\n"
                      "  198.51.100.2         2  trusted\n"
                      "  192.0.2.9            1\n"
                      "would queue:        2 addresses\n"),
            std::string::npos)
      << renderRuleTest(rep, false);
  EXPECT_EQ(jq("[.addresses[] | .trusted]", renderRuleTest(rep, true)),
            "[false,true,true,false]\n");
  rep.counts[1].trusted = rep.counts[3].trusted = false;

  std::string line = "sshd: Failed password from 192.0.2.1 port 22 via 10.0.0.1";
  size_t at = line.find("192.0.2.1");
  EXPECT_EQ(renderCountedLine(7, line, at, 9, false, true),
            "7: sshd: Failed password from [[192.0.2.1]] port 22 via 10.0.0.1\n");
  // The offset counts bytes of the raw line, not of the escaped output: y is byte 3 of the input,
  // although the escape byte before it is printed as four characters.
  EXPECT_EQ(renderCountedLine(8, "x\x1b y", 3, 1, false, true), "8: x\\x1b [[y]]\n");

  // The JSON form with lines is one object: start, lines, then the report.
  std::string json = countedLinesStart(true) + renderCountedLine(7, line, at, 9, true, true) +
                     renderCountedLine(9, "from 192.0.2.1", 5, 9, true, false) +
                     renderRuleTest(rep, true, true);
  EXPECT_EQ(jq("[.lines[0].address, .lines[1].line, .lines_excluded, .addresses[0].queued, "
               ".addresses[3].queued]",
               json),
            "[\"192.0.2.1\",9,1,true,false]\n");
  EXPECT_EQ(jq(".addresses | length", renderRuleTest(rep, true)), "4\n");
}

TEST(Render, CheckReport) {
  // Filled by position: the verdict, the output so far, the settings, the later output, the fatal
  // message, the effective settings and the unknown elements. Warnings and errors follow and stay
  // empty here, so a new field in the middle would shift these values.
  CheckReport ok{
      true, "trusted 10.0.0.1\n",        {"Trusted IP \"10.0.0.1\""}, "INFO |Load database",
      "",   {"firewall mode: nftables"}, {"config/settings/docker"}};
  EXPECT_EQ(renderCheck(ok, false),
            "trusted 10.0.0.1\nTrusted IP \"10.0.0.1\"\nINFO |Load database\n"
            "effective settings:\n  firewall mode: nftables\n"
            "WARNING: unknown element config/settings/docker is ignored - check its spelling\n"
            "configuration OK: the daemon would start\n");
  EXPECT_EQ(jq("[.effective, .unknown_elements]", renderCheck(ok, true)),
            "[[\"firewall mode: nftables\"],[\"config/settings/docker\"]]\n");
  CheckReport bad{false, "FATAL|no config.xml", {}, "", "no config.xml", {}, {}};
  EXPECT_EQ(
      jq(".", renderCheck(bad, true)),
      "{\"would_start\":false,\"output\":\"FATAL|no config.xml\",\"settings\":[],\"later\":\"\","
      "\"effective\":[],\"unknown_elements\":[],\"warnings\":[],\"errors\":[],\"fatal\":\"no "
      "config.xml\"}\n");
  // Every failure in JSON; in text the ones after the Fatal line.
  bad.errors = {"no config.xml", "and another"};
  // The first error repeats the fatal message, which the text form already shows through the
  // output, so just the second gets an ERROR line. The JSON form lists both.
  EXPECT_EQ(renderCheck(bad, false),
            "FATAL|no config.xml\nERROR: and another\n"
            "configuration error: the daemon would not start\n");
  EXPECT_EQ(jq(".errors", renderCheck(bad, true)), "[\"no config.xml\",\"and another\"]\n");
  ok.unknown.clear();
  ok.warnings = {"rule \"x\" uses the default <ip> pattern"};
  EXPECT_NE(renderCheck(ok, false).find("effective settings:\n  firewall mode: nftables\n"
                                        "WARNING: rule \"x\" uses the default <ip> pattern\n"
                                        "configuration OK: the daemon would start\n"),
            std::string::npos);
  EXPECT_EQ(jq(".warnings", renderCheck(ok, true)),
            "[\"rule \\\"x\\\" uses the default <ip> pattern\"]\n");
}

// Filters, as ulvoctl filters lists them.
TEST(Render, FilterList) {
  // The first filter has variants and versions, the second is itself a variant and has an escape
  // byte in its description. The text form leaves out the paths; the JSON form carries them.
  FilterList l{
      {"/etc/ulvo/filters", "/usr/share/ulvo/filters"},
      {{"openssh",
        "OpenSSH server",
        "sshd's messages",
        "Failed passwords",
        "/x/openssh.xml",
        "",
        {"openssh-aggressive"},
        {"openssh-server 9.2p1 (Debian 12)", "10.0p1"}},
       {"ftp", "vsftpd", "vsftpd.log", "Failed logins\x1b", "/y/ftp.xml", "ftp-base", {}, {}}},
      {"Invalid filter \"/etc/ulvo/filters/bad.xml\": missing <ip>"}};
  EXPECT_EQ(renderFilters(l, false),
            "filters from /etc/ulvo/filters /usr/share/ulvo/filters\n"
            "  NAME     SERVICE         LOG              DESCRIPTION\n"
            "  openssh  OpenSSH server  sshd's messages  Failed passwords\n"
            "    variants: openssh-aggressive\n"
            "    versions: openssh-server 9.2p1 (Debian 12); 10.0p1\n"
            "  ftp      vsftpd          vsftpd.log       Failed logins\\x1b\n"
            "    variant of: ftp-base\n"
            "WARNING: Invalid filter \"/etc/ulvo/filters/bad.xml\": missing <ip>\n");
  EXPECT_EQ(
      jq("[.dirs[1], .filters[1].name, .filters[0].path, .errors[0]]", renderFilters(l, true)),
      "[\"/usr/share/ulvo/filters\",\"ftp\",\"/x/openssh.xml\",\"Invalid filter "
      "\\\"/etc/ulvo/filters/bad.xml\\\": missing <ip>\"]\n");
  EXPECT_EQ(jq("[.filters[0].variants[0], .filters[0].versions[1], .filters[1].variant_of]",
               renderFilters(l, true)),
            "[\"openssh-aggressive\",\"10.0p1\",\"ftp-base\"]\n");
  // Without any filter the text is a single line: no column headings, just "none" after the
  // directories searched.
  EXPECT_EQ(renderFilters(FilterList{{"/d"}, {}, {}}, false), "filters from /d: none\n");
}

// Every body a script or Prometheus reads, byte for byte against the files
// in tests/control/golden (ULVO_WRITE_GOLDEN=1 writes them afresh).
TEST(Render, BodiesMatchTheGoldenFiles) {
  setenv("TZ", "UTC", 1);
  tzset();
  // One rule with a match and one without, the latter also silent, so both forms of the health
  // fields end up in the golden files.
  StatusInfo health = sampleStatus();
  health.rules[0].health = true;
  health.rules[0].linesRead = 1234;
  health.rules[0].linesMatched = 12;
  health.rules[0].addressesQueued = 2;
  health.rules[0].lastMatch = 1714654110;
  health.rules[0].source = "/var/log/auth.log";
  health.rules[2].health = true;  // no match yet, and silent
  health.rules[2].source = "the journal (_SYSTEMD_UNIT=ssh.service)";
  health.rules[2].silentSince = 1714654000;
  Metrics m;
  m.status = health;
  m.trustedSkips = 5;
  m.hostnameLookup = makeHistogram(common::defaultSecondsBounds());
  for (double v : {0.0004, 0.003, 0.2, 30.0}) observe(m.hostnameLookup, v);
  m.databaseSave = makeHistogram(common::defaultSecondsBounds());
  observe(m.databaseSave, 0.002);
  m.firewallBlocked = 9;
  m.fleetReceived = 7;
  // A fleet whose nodes sent and were refused.
  StatusInfo fleetStatus = sampleStatus();
  // The second node has a name with quotes and two refusal reasons, so the files also pin down
  // label escaping and how reasons are listed. The first node has an empty list of reasons.
  fleetStatus.fleetNodes = {{"web-a", 1714654110, 12, {}},
                            {"web \"b\"", 1714654000, 3, {{"replay", 2}, {"signature", 1}}}};
  Metrics fleetMetrics;
  fleetMetrics.status = fleetStatus;
  RuleTestReport rep{"ssh \"x\"",
                     "/var/log/auth.log",
                     3,
                     10,
                     1,
                     7,
                     {{"192.0.2.9", 1, false}, {"192.0.2.1", 3, true}}};
  // The address starts at byte 21, after "Failed password from ", and is 9 bytes long. The two
  // numbers passed to renderCountedLine below have to follow any change to this text. The trailing
  // control byte must be escaped in the JSON.
  std::string line = "Failed password from 192.0.2.1 port 22\x01";
  CheckReport check{false,        "out\n",       {"Trusted IP \"10.0.0.1\""},
                    "later",      "no database", {"firewall mode: iptables"},
                    {"config/x"}, {"a warning"}};
  FilterList filters{{"/etc/ulvo/filters", "/d"},
                     {{"openssh", "OpenSSH server", "sshd", "Failed\x1b", "/x/openssh.xml"},
                      {"ftp", "vsftpd", "vsftpd.log", "", "/y/ftp.xml"}},
                     {"bad \"f\""}};
  // File names paired with bodies. A new entry needs its file in the golden directory before the
  // test can pass. The entries built from default objects pin down what a reader gets when there
  // is nothing to report.
  const std::pair<const char*, std::string> cases[] = {
      {"status.txt", renderStatus(health, false)},
      {"status.json", renderStatus(sampleStatus(), true)},
      {"status-health.json", renderStatus(health, true)},
      {"status-empty.json", renderStatus(StatusInfo{}, true)},
      {"status-fleet.txt", renderStatus(fleetStatus, false)},
      {"status-fleet.json", renderStatus(fleetStatus, true)},
      {"metrics-fleet.txt", renderMetrics(fleetMetrics)},
      {"records.txt", renderRecords(sampleRecords(), false)},
      {"records.json", renderRecords(sampleRecords(), true)},
      {"records-empty.json", renderRecords({}, true)},
      {"record.txt", renderRecord(sampleRecords()[0], false)},
      {"record.json", renderRecord(sampleRecords()[1], true)},
      {"outcome.json", renderOutcome("192.0.2.10", "already \"blocked\"", true)},
      {"metrics.txt", renderMetrics(m)},
      {"metrics-empty.txt", renderMetrics(Metrics{})},
      {"ruletest.json", renderRuleTest(rep, true)},
      {"ruletest-empty.json", renderRuleTest(RuleTestReport{}, true)},
      {"ruletest-lines.json",
       countedLinesStart(true) + renderCountedLine(3, line, 21, 9, true, true) +
           renderCountedLine(5, line, 21, 9, true, false) + renderRuleTest(rep, true, true)},
      {"ruletest-nolines.json", countedLinesStart(true) + renderRuleTest(rep, true, true)},
      {"check.json", renderCheck(check, true)},
      {"check-empty.json", renderCheck(CheckReport{}, true)},
      {"filters.json", renderFilters(filters, true)},
      {"filters-empty.json", renderFilters(FilterList{}, true)},
  };
  const std::string dir = testsupport::sourceDir() + "/tests/control/golden/";
  // In this mode each file is written just before it is compared, so the comparison cannot fail
  // and the new files have to be judged by their diff. The JSON checks below still run on them.
  const bool write = getenv("ULVO_WRITE_GOLDEN") != nullptr;
  for (const auto& [name, body] : cases) {
    if (write) writeFile(dir + name, body);
    EXPECT_EQ(body, readFile(dir + name)) << name;
    // JSON bodies get two further checks: the top level is an object, and every key ending in
    // _rfc3339 names the same instant as the key without that ending. A null time is accepted
    // beside an epoch of 0 or null; beside any other number it counts as a mismatch.
    if (std::string_view(name).ends_with(".json")) {
      EXPECT_EQ(jq("type", body), "\"object\"\n") << name;
      // Every time in RFC 3339 beside its epoch seconds, the same instant.
      EXPECT_EQ(jq("[.. | objects | . as $o | keys[] | select(endswith(\"_rfc3339\")) | "
                   "($o[.] | if . == null then null else fromdateiso8601 end) as $t | "
                   "$o[rtrimstr(\"_rfc3339\")] as $e | select(($t != $e) and ($t != null or $e "
                   "!= 0))] | length",
                   body),
                "0\n")
          << name;
    }
  }
}

// ---------------------------------------------------------------------------
// The server.

// A handler that answers every request with its own request line; "ban"
// is answered later, when released; "show 192.0.2.99" never, so its
// deadline (a tenth of a second) gives the reply, after one more round.
struct FakeHandler {
  // Guards the parked bans, the released flag and the last peer, which the server's calls and the
  // test's thread both touch. The two counters are atomic instead, so a test can poll them without
  // the lock.
  std::mutex mu;
  // Each parked answer is stored with the reply it is to get, so releasing it needs nothing more
  // from the request.
  std::vector<std::pair<Answer, Reply>> bans;
  bool released = false;
  std::atomic<int> bansWaiting{0};
  std::atomic<int> calls{0};
  Peer lastPeer;
  // The body for "list", if not empty. Tests set it before the server starts, as they do so
  // without the lock.
  std::string bigBody;

  Handler handler() {
    // The returned function holds a pointer to this object, so the object has to outlive the
    // server that calls it.
    return [this](const Request& req, const Answer& answer) -> Deadline {
      ++calls;
      std::lock_guard<std::mutex> hold(mu);
      lastPeer = req.peer;
      Reply reply = okReply("handled " + requestLine(req) + "\n");
      if (req.command == Command::ban && !released) {
        bans.emplace_back(answer, reply);
        ++bansWaiting;
        // An empty deadline: the handler sets no time limit of its own and has nothing to say if
        // the answer is slow.
        return Deadline{};
      }
      if (req.command == Command::show && req.address == "192.0.2.99") {
        // Shared, so that the count survives if the function holding it is copied. The first call,
        // after 100 ms, gives no reply but a new deadline 50 ms away; the second gives the error
        // "late". A client thus waits about 150 ms.
        auto rounds = std::make_shared<int>(0);
        return Deadline{Clock::now() + std::chrono::milliseconds(100), [rounds]() -> Late {
                          if ((*rounds)++ == 0)
                            return Late{std::nullopt, Clock::now() + std::chrono::milliseconds(50)};
                          return Late{errorReply("late"), {}};
                        }};
      }
      if (req.command == Command::list && !bigBody.empty()) reply = okReply(bigBody);
      if (req.command == Command::forget) reply = errorReply("not found");
      if (req.command == Command::show && req.address == "203.0.113.66")
        throw std::runtime_error("boom");
      // Sent before the handler returns, so the server also has to cope with an answer that is
      // there before it has seen the deadline.
      answer.send(reply);
      return Deadline{};
    };
  }
  // Answers the waiting bans, from a thread of the test's own.
  void releaseBans() {
    std::lock_guard<std::mutex> hold(mu);
    // From here on a ban is answered at once, so a test may call this early just to keep later
    // bans from being parked.
    released = true;
    // The thread takes over the list and is joined at once: the answers come from a thread the
    // server does not know, and all of them are sent when this method returns. The lock is held
    // meanwhile, so the thread must not take it.
    std::thread([bans = std::move(bans)] {
      for (const auto& [answer, reply] : bans) {
        answer.send(reply);
        answer.send(errorReply("a second answer is dropped"));
      }
    }).join();
    bans.clear();
  }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets peers that have dropped root pass through the temporary directory; otherwise they would
    // fail there and not at the socket's own permissions.
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    // The directory "run" does not exist yet: creating it, with the right mode, is part of what
    // the server is tested for.
    path = dir.file("run/ulvo.sock");
    // Short, so that the time-out tests finish quickly. Tests that keep clients waiting raise it,
    // and have to do so before start(), which hands the limits to the server.
    limits.ioTimeout = std::chrono::milliseconds(300);
    limits.replyTimeout = std::chrono::seconds(5);
    limits.maxClients = 4;
  }
  void TearDown() override {
    // Parked bans are answered while their server still exists, and the list is empty before the
    // server goes.
    fake.releaseBans();
    server = ServerHandle();
  }

  void start(ControlSettings settings = {}) {
    // Default settings name the system's own socket path, which a test must not touch, so it is
    // swapped for the temporary one. Any other path, also an empty one, is passed on as given.
    if (settings.socket == kDefaultSocket) settings.socket = path;
    common::Result<ServerHandle> r =
        startServer(settings, fake.handler(), placeholderValidAddress, limits);
    ASSERT_EQ(r.error(), "");
    ASSERT_TRUE(r.value());
    server = std::move(r).value();
  }

  std::string startError(ControlSettings settings) {
    common::Result<ServerHandle> r =
        startServer(settings, fake.handler(), placeholderValidAddress, limits);
    EXPECT_FALSE(r.ok());
    return r.error();
  }

  // Lets everyone reach the socket, so that only the peer check can refuse.
  void openUp() {
    // Has to follow start(), which creates the directory with mode 0750 and the socket with 0660
    // and so would undo an earlier change.
    ASSERT_EQ(chmod(dir.file("run").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  }

  TempDir dir;
  std::string path;
  ServerLimits limits;
  FakeHandler fake;
  // Declared last and so destroyed first: the handler it runs refers to fake, and its socket lies
  // in dir.
  ServerHandle server;
};

TEST_F(ServerTest, AnswersAndCleansUp) {
  start();
  struct stat st {};
  ASSERT_EQ(stat(dir.file("run").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so an extra one of those would fail the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);

  EXPECT_EQ(ask(path, "list --blocked --json\n"), "ok\nhandled list --blocked --json\n");
  EXPECT_EQ(ask(path, "status\r\n"), "ok\nhandled status\n");
  // Client and server are the same process here, so the peer's credentials have to name the test
  // itself.
  EXPECT_EQ(fake.lastPeer.pid, getpid());
  EXPECT_EQ(fake.lastPeer.uid, 0u);
  EXPECT_EQ(ask(path, "forget 192.0.2.1\n"), "error: not found\n");
  EXPECT_EQ(ask(path, "show 203.0.113.66\n"), "error: internal error: boom\n");
  EXPECT_EQ(ask(path, "show nonsense\n"), "error: invalid address \"nonsense\"\n");
  EXPECT_EQ(fake.calls, 4);  // the bad address never reached the handler

  // Assigning an empty handle drops the running server, which has to close its socket and remove
  // the file.
  server = ServerHandle();
  EXPECT_NE(lstat(path.c_str(), &st), 0) << "socket file left behind";
}

TEST_F(ServerTest, EmptySocketPathMeansNoServer) {
  common::Result<ServerHandle> r = startServer(ControlSettings{"", ""}, fake.handler());
  // An empty path is no error: the start succeeds and gives a handle that tests false.
  ASSERT_EQ(r.error(), "");
  EXPECT_FALSE(r.value());
}

TEST_F(ServerTest, ReplacesAStaleSocket) {
  // A socket file nobody listens on, as a killed daemon leaves it.
  ASSERT_EQ(mkdir(dir.file("run").c_str(), 0750), 0);
  // Binding creates the socket file and closing the descriptor does not remove it, which leaves
  // just what this test needs.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  // Makes sure the set-up is what it claims: the file exists and the connection is refused. A
  // missing file would give another errno, and the test would then show nothing about stale
  // sockets.
  ASSERT_EQ(connectTo(path), -1);
  ASSERT_EQ(errno, ECONNREFUSED);

  start();
  EXPECT_EQ(ask(path, "status\n"), "ok\nhandled status\n");
}

TEST_F(ServerTest, NeverTakesOverALiveSocket) {
  start();
  EXPECT_EQ(startError({path, ""}), "another process answers on " + path);
  // The failed start must not have removed or replaced the file on its way to the error, so the
  // first server still has to answer.
  EXPECT_EQ(ask(path, "status\n"), "ok\nhandled status\n");
}

TEST_F(ServerTest, LeavesASocketFileThatIsNoLongerItsOwn) {
  start();
  // Someone removed ours and put their own at the path.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // A new socket at the same path is a different file. The server therefore cannot go by the path
  // alone when it cleans up, or it would delete somebody else's socket.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  server = ServerHandle();
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  close(fd);
}

TEST_F(ServerTest, SetUpErrorsNameThePathAndTheReason) {
  // One plain file used three ways: as the socket itself, as the directory to hold it, and as a
  // parent further up. Each gives its own message.
  writeFile(dir.file("file"), "x");
  EXPECT_EQ(startError({dir.file("file"), ""}),
            "cannot use " + dir.file("file") + " as control socket: it exists and is not a socket");
  EXPECT_EQ(startError({dir.file("file/sub/ulvo.sock"), ""}),
            "cannot create directory " + dir.file("file/sub") + ": not a directory");
  EXPECT_EQ(startError({dir.file("missing/sub/ulvo.sock"), ""}),
            "cannot create directory " + dir.file("missing/sub") + ": no such file or directory");
  EXPECT_EQ(startError({dir.file("file/ulvo.sock"), ""}),
            "cannot create directory " + dir.file("file") + ": it exists and is not a directory");
  EXPECT_EQ(startError({path, "no-such-group-here"}),
            "control socket " + path + ": no group named \"no-such-group-here\"");
  // A Unix socket address has room for 108 bytes including the closing NUL, so 107 is the longest
  // usable path. 120 characters exceed that whatever the temporary directory is called.
  std::string longPath = dir.file(std::string(120, 'x'));
  EXPECT_EQ(startError({longPath, ""}),
            "control socket path " + longPath + " is too long (at most 107 bytes)");
}

TEST_F(ServerTest, ReadOnlyFileSystem) {
  // A read-only bind mount over the directory, in a mount namespace of a
  // child's own so that the machine's mounts stay untouched.
  ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0755), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string ro = dir.file("ro");
    // The steps build on each other. The new namespace comes first, then every mount is made
    // private so that nothing spreads back to the machine. The directory is bound onto itself to
    // become a mount of its own, and a second call makes it read-only, since a bind mount does not
    // take that flag when it is created.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, ro.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      _exit(3);
    // Two ways to meet the read-only file system: the first path needs a directory created, the
    // second has its directory and fails at the bind. Both messages go back through the pipe,
    // separated by "|".
    std::string err = startServer({ro + "/run/ulvo.sock", ""}, fake.handler()).error() + "|" +
                      startServer({ro + "/ulvo.sock", ""}, fake.handler()).error();
    ssize_t ignored = write(p[1], err.data(), err.size());
    (void)ignored;
    _exit(0);
  }
  close(p[1]);
  std::string err = readAll(p[0]);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(err, "cannot create directory " + dir.file("ro/run") + ": read-only file system|" +
                     "cannot bind control socket " + dir.file("ro/ulvo.sock") +
                     ": read-only file system");
}

TEST_F(ServerTest, RefusesPeersByCredentials) {
  std::vector<std::string> refusals;
  std::mutex mu;
  // Set before start(), as the limits are handed over there. The lock is needed because the server
  // may call this from a thread other than the test's.
  limits.onRefusal = [&](const std::string& s) {
    std::lock_guard<std::mutex> hold(mu);
    refusals.push_back(s);
  };
  start();
  openUp();
  std::string request = "status\n";
  auto talk = [&] {
    int fd = connectTo(path);
    if (fd < 0) return std::string("<connect failed>");
    sendText(fd, request);
    std::string out = readAll(fd);
    close(fd);
    return out;
  };
  EXPECT_EQ(asUser(kStranger, kStranger, {}, talk),
            "error: permission denied: uid 1234 is not root\n");
  // The peer is turned away before its request gets anywhere near the handler.
  EXPECT_EQ(fake.calls, 0);
  std::lock_guard<std::mutex> hold(mu);
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_NE(refusals[0].find("uid 1234 is not root"), std::string::npos) << refusals[0];
}

TEST_F(ServerTest, AdmitsMembersOfTheConfiguredGroup) {
  group* ng = getgrnam("nogroup");
  ASSERT_NE(ng, nullptr);
  // Copied at once, because getgrnam returns storage that a later group look-up may overwrite.
  const gid_t g = ng->gr_gid;
  start({path, "nogroup"});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, g);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(stat(dir.file("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, g);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Through the file's group and mode alone, as an administrator would set
  // it up: the member reaches the socket, the stranger does not.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  auto talk = [&] {
    int fd = connectTo(path);
    if (fd < 0) return std::string("<connect failed>");
    sendText(fd, "status\n");
    std::string out = readAll(fd);
    close(fd);
    return out;
  };
  // Three peers with the same uid: one has the group as its primary group, one as a supplementary
  // group, one not at all. The last fails at connect, as the directory with mode 0750 already
  // keeps it out.
  EXPECT_EQ(asUser(kStranger, g, {}, talk), "ok\nhandled status\n");
  EXPECT_EQ(asUser(kStranger, kStranger, {g}, talk), "ok\nhandled status\n");
  EXPECT_EQ(asUser(kStranger, kStranger, {}, talk), "<connect failed>");

  // And by the peer check when the file lets anyone in.
  openUp();
  EXPECT_EQ(asUser(kStranger, kStranger, {}, talk),
            "error: permission denied: uid 1234 is not root nor in group nogroup\n");
  // Just the two admitted peers reached the handler; neither the failed connect nor the refused
  // one counts.
  EXPECT_EQ(fake.calls, 2);
}

TEST_F(ServerTest, AdmitsMembersListedInTheGroupDatabase) {
  // A user the group database lists as a member of a group other than its
  // own primary group: admitted through getgrouplist alone, even when the
  // process does not hold that group.
  std::string groupName;
  uid_t uid = 0;
  gid_t primary = 0;
  setgrent();
  // The outer loop runs through the whole database, but after the first hit the inner loop's
  // condition keeps it from being overwritten. A listed member may have no account, hence the null
  // check. Root is skipped because it is admitted anyway, and a primary group that equals this one
  // would not prove that the member list was used.
  while (group* gr = getgrent()) {
    for (char** m = gr->gr_mem; *m && groupName.empty(); ++m) {
      passwd* pw = getpwnam(*m);
      if (pw && pw->pw_uid != 0 && pw->pw_gid != gr->gr_gid) {
        groupName = gr->gr_name;
        uid = pw->pw_uid;
        primary = pw->pw_gid;
      }
    }
  }
  endgrent();
  if (groupName.empty()) GTEST_SKIP() << "no group with a listed member on this machine";
  start({path, groupName});
  openUp();
  auto talk = [&] {
    int fd = connectTo(path);
    if (fd < 0) return std::string("<connect failed>");
    sendText(fd, "status\n");
    std::string out = readAll(fd);
    close(fd);
    return out;
  };
  // Started without supplementary groups, so the peer's own credentials do not show the membership
  // and the server has to look it up.
  EXPECT_EQ(asUser(uid, primary, {}, talk), "ok\nhandled status\n");
}

TEST_F(ServerTest, BadInputGetsAClearErrorAndAClose) {
  start();
  struct Case {
    std::string data;
    std::string want;
    // Closes the sending side after the data. The server then knows that nothing more will come
    // and can report an incomplete request instead of waiting for its time limit.
    bool halfClose = false;
  };
  // The limit of 4096 does not count the line end: "status" and 4090 blanks make exactly 4096 and
  // pass, one blank more is refused. 4097 bytes without a line end are refused at once, without
  // waiting for one. Whatever follows the first line is ignored, so two requests in one go get a
  // single answer.
  const Case cases[] = {
      {std::string(4097, 'a'), "error: request too long (at most 4096 bytes in one line)\n"},
      {"status" + std::string(4090, ' ') + "\n", "ok\nhandled status\n"},
      {"status" + std::string(4091, ' ') + "\n",
       "error: request too long (at most 4096 bytes in one line)\n"},
      {std::string("st\0tus\n", 7), "error: request is not text (byte 0x00 at offset 2)\n"},
      {"\x16\x03\x01\x02\x00", "error: request is not text (byte 0x16 at offset 0)\n"},
      {"GET / HTTP/1.1\xff\r\n", "error: request is not text (byte 0xff at offset 14)\n"},
      {"sta\rtus\n", "error: request is not text (a carriage return inside the line)\n"},
      {"stat", "error: incomplete request: no line end\n", true},
      {"\n", "error: empty request\n"},
      {"reboot now\n", "error: unknown command \"reboot\"\n"},
      {"status\nstatus\nmore junk \x01\x02", "ok\nhandled status\n"},
  };
  for (const Case& c : cases) {
    int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    sendText(fd, c.data);
    if (c.halfClose) shutdown(fd, SHUT_WR);
    // readAll returns when the server closes the connection, so this also shows that it closes
    // after every kind of bad input.
    EXPECT_EQ(readAll(fd), c.want) << c.data.substr(0, 40);
    close(fd);
  }
}

TEST_F(ServerTest, SilentAndHalfWrittenClientsTimeOut) {
  start();
  int silent = connectTo(path);
  int half = connectTo(path);
  sendText(half, "unban 192.0.2");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(readAll(silent), "error: timed out waiting for the request\n");
  EXPECT_EQ(readAll(half), "error: timed out waiting for the request\n");
  // The limit is 300 ms, but both clients connected shortly before t0 was taken, so the bound
  // leaves some room.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  close(silent);
  close(half);

  // Dribbling bytes does not extend the time for the whole request.
  int slow = connectTo(path);
  // Five bytes at 100 ms each take longer than the 300 ms limit, while each single pause is well
  // below it. A limit that started afresh with every byte would not run out inside this loop.
  for (int i = 0; i < 5; ++i) {
    sendText(slow, "s");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(readAll(slow), "error: timed out waiting for the request\n");
  close(slow);
  EXPECT_EQ(fake.calls, 0);
}

TEST_F(ServerTest, RefusesClientsPastTheBoundAtOnce) {
  // Long enough for the idle clients to keep their slots during the whole check. With the usual
  // 300 ms they could time out and free a slot before the extra client comes.
  limits.ioTimeout = std::chrono::seconds(5);
  start();
  std::vector<int> idle;
  for (size_t i = 0; i < limits.maxClients; ++i) idle.push_back(connectTo(path));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(path, "status\n"), "error: too many clients (at most 4 at once), try again\n");
  // Had the extra client been queued, it would have waited for the idle ones to run into their 5
  // second limit; an answer within 4 seconds rules that out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << "was queued";
  for (int fd : idle) close(fd);
  // The slots come back once their clients leave.
  std::string answer;
  // The server notices the closed connections a little later, so a refusal is acceptable at first:
  // up to 50 tries, 20 ms apart.
  for (int i = 0; i < 50 && answer != "ok\nhandled status\n"; ++i) {
    answer = ask(path, "status\n");
    if (answer != "ok\nhandled status\n")
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answer, "ok\nhandled status\n");
}

TEST_F(ServerTest, AClientThatNeverReadsHoldsUpNobody) {
  limits.ioTimeout = std::chrono::seconds(2);
  // 8 MiB, meant to be far more than the socket buffers take, so that the server's write really
  // gets stuck on a client that does not read.
  fake.bigBody.assign(8 << 20, 'r');
  start();
  const size_t before = openFds(getpid());
  int stuck = connectTo(path);
  sendText(stuck, "list\n");
  // Give the server time to fill the socket buffer and meet a full one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  EXPECT_EQ(ask(path, "status\n"), "ok\nhandled status\n");
  // Asks for POLLRDHUP alone, so the waiting data does not count: the poll returns 1 once the
  // server has closed its end. With a timeout of 0 it just looks, well before the 2 second limit.
  pollfd p{stuck, POLLRDHUP, 0};
  ASSERT_EQ(poll(&p, 1, 0), 0) << "the server gave up on the stuck client too early";

  // Then the server gives up on it: what the client reads ends short.
  p = {stuck, POLLRDHUP, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  std::string got = readAll(stuck);
  EXPECT_EQ(got.substr(0, 3), "ok\n");
  // The client gets what was in the buffers before the server gave up: the status line and part of
  // the body, not all of it.
  EXPECT_LT(got.size(), fake.bigBody.size());
  close(stuck);
  EXPECT_EQ(openFds(getpid()), before);
}

TEST_F(ServerTest, ASlowReaderGetsTheWholeReply) {
  fake.bigBody.assign(4 << 20, 'r');
  limits.ioTimeout = std::chrono::seconds(5);  // a loaded machine may hold the reader up
  start();
  int fd = connectTo(path);
  sendText(fd, "list\n");
  std::string got;
  char buf[1 << 16];
  for (;;) {
    // The pause before each read of at most 64 KiB keeps the reader behind the server, so the 4
    // MiB go out in many partial writes. The limit must not cut off a client that is slow but
    // still reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // The 3 bytes on top are the status line "ok\n".
  EXPECT_EQ(got.size(), 3 + fake.bigBody.size());
}

TEST_F(ServerTest, AnAnswerThatComesLaterHoldsUpNeitherTheSocketNorOtherRequests) {
  limits.ioTimeout = std::chrono::seconds(3);
  start();
  int banner = connectTo(path);
  sendText(banner, "ban 192.0.2.7 --wait\n");
  // Waits until the handler holds the ban, so that the requests below are certain to overlap with
  // it.
  ASSERT_TRUE(testsupport::waitUntil([&] { return fake.bansWaiting > 0; }));

  // Others are answered; the socket refuses and rejects as ever.
  EXPECT_EQ(ask(path, "status\n"), "ok\nhandled status\n");
  EXPECT_EQ(ask(path, "bogus\n"), "error: unknown command \"bogus\"\n");

  // A client that hangs up while its request waits for its answer.
  int quitter = connectTo(path);
  sendText(quitter, "ban 192.0.2.8\n");
  // The client leaves after its request has reached the handler, so its answer will later be sent
  // to a connection that is gone.
  ASSERT_TRUE(testsupport::waitUntil([&] { return fake.bansWaiting >= 2; }));
  close(quitter);

  // No answer by the handler's deadline: what its deadline says, once it
  // has one.
  EXPECT_EQ(ask(path, "show 192.0.2.99\n"), "error: late\n");

  // The answers come from another thread; only the first of each counts.
  fake.releaseBans();
  EXPECT_EQ(readAll(banner), "ok\nhandled ban 192.0.2.7 manual --wait\n");
  close(banner);
  // The release also answered the client that had hung up, so this shows that the server got over
  // that.
  EXPECT_EQ(ask(path, "status\n"), "ok\nhandled status\n");
}

TEST_F(ServerTest, AThousandRequestsLeaveNoDescriptorBehind) {
  start();
  // A first request before counting, so that anything the server opens once on first use is
  // already included.
  EXPECT_EQ(ask(path, "status\n"), "ok\nhandled status\n");
  const size_t before = openFds(getpid());
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int failures = 0;
  for (int i = 0; i < 1000; ++i) {
    // 250 rounds each of a good request, a refused one, one through the real client code, and a
    // client that leaves without a word. Failures are added up so that a broken server gives one
    // message and not a thousand.
    switch (i % 4) {
      case 0: failures += ask(path, "list --json\n") != "ok\nhandled list --json\n"; break;
      case 1: failures += ask(path, "nonsense\n").rfind("error: ", 0) != 0; break;
      case 2: failures += !exchange(path, "status", devnull).ok; break;
      case 3: {
        int fd = connectTo(path);  // connects and leaves at once
        failures += fd < 0;
        close(fd);
        break;
      }
    }
  }
  close(devnull);
  EXPECT_EQ(failures, 0);
  // The last client's close may still be on its way to the server.
  size_t after = openFds(getpid());
  // Allows up to a second for the count to settle; the comparison after the loop is the one that
  // decides.
  for (int i = 0; i < 100 && after != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = openFds(getpid());
  }
  EXPECT_EQ(after, before);
}

// ---------------------------------------------------------------------------
// The daemon's handler behind the server, with a real blocker thread (its
// firewall the fixture's fake).

class DaemonHandlerTest : public managertest::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    path = dir.file("run/ulvo.sock");
  }
  void TearDown() override {
    // The server goes first so that no request can post further work to a queue that nobody reads
    // any more.
    server = ServerHandle();
    if (loop.joinable()) {
      // The flag is set by a task on the blocker's own thread, so it needs no lock, and the posted
      // task also gives a waiting loop something to wake up for.
      queue.post([this] { b.stop = true; });
      loop.join();
    }
    ManagerTest::TearDown();
  }

  void start() {
    blocker();
    // The loop runs before the server starts, since the daemon's handler passes its work to this
    // thread through the queue.
    loop = std::thread([this] { EXPECT_EQ(manager::runBlocker(b, queue).error(), ""); });
    // Not owned: the test's own configuration, changed between requests.
    DaemonContext context{
        &queue, manager::Calls(queue, b),
        [this] { return std::shared_ptr<const conf::Config>(std::shared_ptr<void>(), &config); },
        managertest::kNow};
    common::Result<ServerHandle> r =
        startServer({path, ""}, makeHandler(context), validControlAddress);
    ASSERT_EQ(r.error(), "");
    server = std::move(r).value();
    // Started as the daemon tests start theirs: once status answers.
    std::string last;
    // Besides waiting, this shows that the whole path works: socket, handler, queue and blocker
    // thread. The last answer is kept for the failure message.
    EXPECT_TRUE(testsupport::waitUntil([&] {
      return (last = ask(path, "status\n")).rfind("ok\n", 0) == 0;
    })) << last;
  }

  std::string path;
  common::ReportQueue queue{10};
  // The handler gets a pointer to this very object and no share in its ownership, so it has to
  // live as long as the server. Tests may change it between requests but not while one is being
  // answered.
  conf::Config config;
  std::thread loop;
  ServerHandle server;
};

TEST_F(DaemonHandlerTest, StatusNamesTheConfiguredFirewallMode) {
  start();
  // Both modes go through the same running server, so the handler has to read the configuration on
  // each request and not keep a copy from the start.
  for (const char* mode : {conf::kIptables, conf::kNftables}) {
    config.Settings.FirewallMode = mode;
    std::string text = ask(path, "status\n");
    EXPECT_NE(text.find("\nfirewall:          " + std::string(mode) + "\n"), std::string::npos)
        << text;
    std::string json = ask(path, "status --json\n");
    EXPECT_NE(json.find("\"firewall\":\"" + std::string(mode) + "\""), std::string::npos) << json;
  }
}

// A window of reports waits up to its deadline for a resolver that never
// answers; the blocker runs the control socket's tasks meanwhile.
TEST_F(DaemonHandlerTest, RequestsAreAnsweredWhileASilentResolverHoldsAWindow) {
  // A UDP socket that takes questions and is not read. It is bound to port 0, so the kernel picks
  // a free port, which getsockname then reports for the resolver's address.
  int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  // Put in place before start(), as the blocker thread begins to run there.
  b.lookAhead = std::make_shared<manager::LookAhead>(
      manager::Resolver{"127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::chrono::seconds(3)});
  start();

  // The window is waiting once the resolver has the question.
  queue.put({"192.0.2.1", "\"ssh\""});
  pollfd p{silent, POLLIN, 0};
  // The question arriving here proves that the look-up is under way, so the requests below fall
  // within its 3 seconds.
  ASSERT_EQ(poll(&p, 1, 2000), 1);

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(path, "status\n").rfind("ok\n", 0), 0u);
  EXPECT_EQ(ask(path, "show 192.0.2.1\n"), "error: 192.0.2.1: not found\n")
      << "tasks go before the window's decisions";
  // Two answers within one second while the look-up may take three: the requests did not wait for
  // it. The "not found" above also shows that the report was still undecided at that moment.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  // Decided once its look-up has given up.
  EXPECT_EQ(ask(path, "ban 192.0.2.1 --wait\n"), "ok\n192.0.2.1: already blocked\n");
  close(silent);
}

// Clients that go away without reading, in every state of their request,
// leave the process with the descriptors and threads it had.
TEST_F(DaemonHandlerTest, AbandonedClientsLeaveDescriptorsAndThreadsWhereTheyWere) {
  start();
  const std::string first = ask(path, "status\n");
  ASSERT_EQ(first.rfind("ok\n", 0), 0u) << first;
  // Counted after a first complete answer, so that the server and its loop are up and included in
  // both numbers.
  const size_t fds = openFds(getpid()), threads = controltest::threads(getpid());
  // One of each kind, some answered quickly and some through the blocker thread. The last, "stat",
  // has no line end, so that client leaves in the middle of its request.
  const std::vector<std::string> requests = {
      "status\n",          "list --json\n",      "show 192.0.2.9\n", "ban 192.0.2.9 --wait\n",
      "unban 192.0.2.9\n", "forget 192.0.2.9\n", "metrics\n",        "stat"};
  // 25 rounds of 8 requests make 200 connections that are closed without reading a byte, so a leak
  // on any of these paths would add up.
  for (int round = 0; round < 25; ++round)
    for (const std::string& request : requests) {
      int fd = connectTo(path);
      ASSERT_GE(fd, 0);
      sendText(fd, request);
      close(fd);
    }
  // A ban's report may still be decided after the forget task that came
  // later (tasks go first), so only the answering is checked here.
  // Answers still being made for the gone clients may hold the server's
  // room for a moment; then it answers again. Once a new client is
  // answered, every connection before it has been accepted: the listen
  // queue keeps their order.
  std::string status;
  EXPECT_TRUE(testsupport::waitUntil([&] {
    status = ask(path, "status\n");
    return status.rfind("ok\n", 0) == 0;
  })) << status;
  // Every answer has found its client gone; the server has closed them
  // all. The counts must stay where they were, not only pass by it while
  // a connection is between its accept and its close.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Wants 20 matching looks in a row, 10 ms apart, and starts over at each mismatch, for at most
  // 10 seconds. Running out of time is no failure in itself: the two comparisons below decide and
  // show the numbers.
  for (int same = 0; same < 20 && std::chrono::steady_clock::now() < until;) {
    const bool back = openFds(getpid()) == fds && controltest::threads(getpid()) == threads;
    same = back ? same + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(openFds(getpid()), fds);
  EXPECT_EQ(controltest::threads(getpid()), threads);
}

// ---------------------------------------------------------------------------
// ulvoctl.

struct CliCase {
  std::vector<std::string> args;
  std::string want;  // the request line, "help", "test-rule ...", "check ..." or "usage: TEXT"
};

// Sums up the outcome of a parse in one text so that the table can compare strings. The socket is
// added as " @PATH" if it is not the default, and the configuration directory stands in brackets,
// so that "[]" shows that none was given.
std::string cli(const std::vector<std::string>& args) {
  CtlParse p = parseCtlArgs(args);
  if (!p.error.empty()) return "usage: " + p.error;
  const CtlArgs& a = p.args;
  std::string sock = a.socket == kDefaultSocket ? "" : " @" + a.socket;
  // Without a default case, a compiler that warns about missing enumerators points here when a new
  // kind is added.
  switch (a.kind) {
    case CtlArgs::Kind::help: return "help";
    case CtlArgs::Kind::version: return "version";
    case CtlArgs::Kind::request: return a.request + sock;
    case CtlArgs::Kind::testRule:
      return "test-rule [" + a.configDir + "] " + a.rule + " " + a.file +
             (a.lines ? " lines" : "") + (a.json ? " json" : "");
    case CtlArgs::Kind::check:
      return "check [" + a.configDir + "]" + (a.suggest ? " suggest" : "") +
             (a.json ? " json" : "");
    case CtlArgs::Kind::filters: return "filters [" + a.configDir + "]" + (a.json ? " json" : "");
    case CtlArgs::Kind::flushFirewall:
      return std::string("flush-firewall") + (a.json ? " json" : "");
    case CtlArgs::Kind::fleetKeygen: return "fleet-keygen " + a.node + " " + a.file;
  }
  return "?";
}

TEST(Ulvoctl, ParsesItsCommandLine) {
  // Options may stand before or after the command, and "--" ends them. Of help, version and errors
  // the first one met wins: "-V --help" gives the version, "list --verbose -h" the error. Long and
  // short spellings count as one option, so "-c a --config b" is a repetition. A blank inside an
  // address is refused here, as it would split the request line into further words.
  const CliCase cases[] = {
      {{"status"}, "status"},
      {{"-s", "/tmp/s", "status"}, "status @/tmp/s"},
      {{"--socket=/tmp/s", "--json", "list", "--blocked"}, "list --blocked --json @/tmp/s"},
      {{"list", "--json"}, "list --json"},
      {{"show", "192.0.2.1"}, "show 192.0.2.1"},
      {{"unban", "192.0.2.1", "--fleet"}, "unban 192.0.2.1 --fleet"},
      {{"unban", "--all"}, "unban --all"},
      {{"fleet-keygen", "web-a", "/etc/ulvo/fleet.key"}, "fleet-keygen web-a /etc/ulvo/fleet.key"},
      {{"fleet-keygen", "web-a"}, "usage: fleet-keygen needs NODE and FILE"},
      {{"--json", "unban", "--all"}, "unban --all --json"},
      {{"flush-firewall"}, "flush-firewall"},
      {{"flush-firewall", "--json"}, "flush-firewall json"},
      {{"forget", "192.0.2.1"}, "forget 192.0.2.1"},
      {{"ban", "192.0.2.1"}, "ban 192.0.2.1 manual"},
      {{"ban", "192.0.2.1", "--rule", "sshd", "--wait"}, "ban 192.0.2.1 sshd --wait"},
      {{"ban", "--rule=sshd", "192.0.2.1"}, "ban 192.0.2.1 sshd"},
      {{"ban", "192.0.2.1", "90m", "--wait"}, "ban 192.0.2.1 manual 90m --wait"},
      {{"ban", "192.0.2.1", "forever", "--rule", "x"}, "ban 192.0.2.1 x forever"},
      {{"ban", "192.0.2.1", "soon"},
       "usage: invalid duration \"soon\" (10m, 1h, 1d, 1w or forever)"},
      {{"ban", "192.0.2.1", "1h", "2h"}, "usage: ban: unexpected argument \"1h\""},
      {{"list", "--watched", "--json"}, "list --watched --json"},
      {{"list", "--watched", "--blocked"}, "usage: list --watched goes without --blocked"},
      {{"metrics"}, "metrics"},
      {{"reload"}, "reload"},
      {{"--help"}, "help"},
      {{"status", "-h"}, "help"},
      {{"--version"}, "version"},
      {{"-V", "--help"}, "version"},
      {{"-s", "/tmp/s", "--json", "status", "-V"}, "version"},
      {{"test-rule", "-c", "/etc/ulvo", "ssh", "/var/log/auth.log"},
       "test-rule [/etc/ulvo] ssh /var/log/auth.log"},
      {{"test-rule", "ssh", "-", "--lines", "--json"}, "test-rule [] ssh - lines json"},
      {{"test-rule", "ssh", "--", "-odd-name"}, "test-rule [] ssh -odd-name"},
      {{"check", "-c", "examples"}, "check [examples]"},
      {{"check", "--suggest"}, "check [] suggest"},
      {{"filters", "-c", "examples", "--json"}, "filters [examples] json"},
      {{"filters", "x"}, "usage: filters: unexpected argument \"x\""},
      {{"status", "--suggest"}, "usage: option --suggest belongs to check"},

      {{}, "usage: no command given"},
      {{"--json"}, "usage: no command given"},
      {{"stats"}, "usage: unknown command \"stats\""},
      {{"status", "now"}, "usage: status: unexpected argument \"now\""},
      {{"show"}, "usage: show needs an ADDRESS"},
      {{"show", "1.2.3.4", "5.6.7.8"}, "usage: show: unexpected argument \"5.6.7.8\""},
      {{"show", "1.2.3.4 status"},
       "usage: address \"1.2.3.4 status\" contains a blank or control character"},
      {{"list", "--fleet"}, "usage: option --fleet belongs to unban"},
      {{"unban", "--all", "192.0.2.1"}, "usage: unban: unexpected argument \"192.0.2.1\""},
      {{"unban", "--all", "--fleet"},
       "usage: unban --all goes without --fleet: the fleet keeps its blocks"},
      {{"forget", "--all"}, "usage: option --all belongs to unban"},
      {{"flush-firewall", "now"}, "usage: flush-firewall: unexpected argument \"now\""},
      {{"list", "--blocked", "--blocked"}, "usage: repeated option --blocked"},
      {{"--blocked", "list"}, "usage: option --blocked belongs to list"},
      {{"list", "--verbose"}, "usage: unknown option --verbose"},
      {{"-s"}, "usage: option -s needs a PATH"},
      {{"metrics", "--json"}, "usage: metrics has no JSON form (it is Prometheus text)"},
      {{"reload", "--json"}, "usage: reload has no JSON form"},
      {{"reload", "-c", "/etc/ulvo"}, "usage: option -c belongs to test-rule and check"},
      {{"ban", "1.2.3.4", "--rule"}, "usage: option --rule needs a NAME"},
      {{"ban", "1.2.3.4", "--rule", "a b"},
       "usage: invalid rule name \"a b\" (1 to 64 of letters, digits and . _ - : @ / +)"},
      {{"status", "-c", "x"}, "usage: option -c belongs to test-rule and check"},
      {{"test-rule", "ssh"}, "usage: test-rule needs RULE and FILE (or - for standard input)"},
      {{"check", "extra"}, "usage: check: unexpected argument \"extra\""},
      {{"status", "--json=yes"}, "usage: option --json takes no value"},
      {{"list", "--blocked=1"}, "usage: option --blocked takes no value"},
      {{"check", "-c", "a", "--config", "b"}, "usage: repeated option --config"},
      {{"ban", "1.2.3.4", "--rule", "a", "--rule", "b"}, "usage: repeated option --rule"},
      {{"status", "--", "-h"}, "usage: status: unexpected argument \"-h\""},
      {{"list", "--verbose", "-h"}, "usage: unknown option --verbose"},
  };
  for (const CliCase& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(cli(c.args), c.want) << joined;
  }
}

// The same fixture under a name of its own, so that the tests of the program are listed apart from
// those of the server.
class UlvoctlTest : public ServerTest {};

TEST_F(UlvoctlTest, ExitStatusesAndOutput) {
  // 2: usage errors, with the usage text on standard error.
  testsupport::RunResult r = run(kUlvoctl, {});
  // Status 2 is for a wrong command line, found before any connection is tried; 1 is for
  // everything that goes wrong with the daemon.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err.rfind("ulvoctl: no command given\n\nUsage: ulvoctl [-s PATH] [--json] COMMAND", 0), 0u)
      << r.err;
  r = run(kUlvoctl, {"show"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("ulvoctl: show needs an ADDRESS\n", 0), 0u) << r.err;
  r = run(kUlvoctl, {"--help"});
  EXPECT_EQ(r.status, 0);
  // Help that was asked for goes to standard output with status 0, unlike the usage text after an
  // error, which goes to standard error.
  EXPECT_EQ(r.out, ctlUsage());
  EXPECT_NE(r.out.find("  -V, --version "), std::string::npos);
  for (const char* option : {"--version", "-V"}) {
    r = run(kUlvoctl, {option});
    EXPECT_EQ(r.status, 0) << option;
    EXPECT_EQ(r.out, "ulvoctl " ULVO_VERSION "\n") << option;
    EXPECT_EQ(r.err, "") << option;
  }

  // 1: no daemon.
  r = run(kUlvoctl, {"-s", path, "status"});
  // This test starts no server, so not even the directory of the socket exists and the connection
  // fails with "no such file or directory".
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ulvoctl: cannot connect to " + path +
                       ": no such file or directory (is the daemon running?)\n");
}

TEST_F(UlvoctlTest, TalksToTheServer) {
  fake.bigBody = std::string(3 << 20, 'x') + "\n";
  start();
  // No ban is waiting yet. The call makes the fake handler answer bans at once; otherwise the ban
  // below would stay parked, as nobody could release it while run() waits for the program to end.
  fake.releaseBans();
  // 0: the body on standard output.
  testsupport::RunResult r = run(kUlvoctl, {"-s", path, "status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "handled status\n");
  EXPECT_EQ(r.err, "");
  r = run(kUlvoctl, {"-s", path, "--json", "ban", "192.0.2.3", "--rule", "sshd", "--wait"});
  EXPECT_EQ(r.status, 0);
  // The program rewrites its options into the request: --rule becomes the word after the address,
  // and --json moves to the end although it came before the command.
  EXPECT_EQ(r.out, "handled ban 192.0.2.3 sshd --wait --json\n");

  // 1: the daemon refuses the request.
  r = run(kUlvoctl, {"-s", path, "forget", "192.0.2.3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ulvoctl: not found\n");
  // The program itself checks an address just for blanks and control characters, so this malformed
  // one reaches the daemon, and the refusal is the daemon's.
  r = run(kUlvoctl, {"-s", path, "unban", "192.0.2.300"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ulvoctl: invalid address \"192.0.2.300\"\n");

  // 1: the daemon refuses the peer.
  openUp();
  // Two forks deep: the outer child drops its rights, then needs a child of its own to become the
  // program, so that it can still collect the exit status and the error text and pass both back as
  // one string.
  std::string out = asUser(kStranger, kStranger, {}, [&] {
    int p[2];
    if (pipe(p) != 0) return std::string("<pipe>");
    pid_t pid = fork();
    if (pid == 0) {
      // Points standard error at the pipe before the program replaces this process, because the
      // refusal is printed there.
      dup2(p[1], 2);
      testsupport::execProgram(kUlvoctl, {"-s", path, "status"});
    }
    close(p[1]);
    std::string err = readAll(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return std::to_string(WEXITSTATUS(status)) + " " + err;
  });
  EXPECT_EQ(out, "1 ulvoctl: permission denied: uid 1234 is not root\n");

  // A big body arrives whole.
  r = run(kUlvoctl, {"-s", path, "list"});
  EXPECT_EQ(r.status, 0);
  // Compares the lengths: a failure would otherwise print two texts of 3 MiB.
  EXPECT_EQ(r.out.size(), fake.bigBody.size());
}

}  // namespace
