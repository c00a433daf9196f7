// The control socket of the real daemon, in the test's private network
// namespace with a socket path of its own: every ulvoctl command in text
// and JSON, unban and forget against the real chain and the database file,
// peers refused by their credentials, bad input, a thousand requests, and
// the socket's set-up beside a stale or a live one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "control/socketclient.h"
#include "ctl/client.h"
#include "manager/fixture.h"
#include "support/journalwriter.h"

using controltest::ask;
using controltest::connectTo;
using controltest::openFds;
using controltest::readAll;
using managertest::chainRules;
using managertest::iptables;
using managertest::Lines;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// ctlAsStranger() takes this number as both uid and gid. The credentials test expects it spelled
// out in the daemon's refusal ("uid 1234 is not root"), so the two change together.
constexpr uid_t kStranger = 1234;

// The whole line that a block leaves in the chain listing, compared exactly. The fixed /32 makes
// it fit single IPv4 addresses; blocks of both families are counted with rejects() instead.
std::string rule(const std::string& ip) {
  return "-A ULVO -s " + ip + "/32 -j REJECT --reject-with icmp-port-unreachable";
}

bool chainHas(const std::string& ip) { return managertest::contains(chainRules(), rule(ip)); }

// Splits on runs of blanks, so the padding of a table's columns does not matter. An empty cell
// would vanish and shift the others, which is why the tables' "-" for a missing value counts as a
// field.
std::vector<std::string> fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

std::string dbLine(const std::string& file, const std::string& ip) {
  for (const std::string& line : splitLines(readFile(file)))
    if (line.rfind(ip + ";", 0) == 0) return line;
  return "";
}

// Runs the filter through a shell inside single quotes, so a filter must not contain one itself.
// The result is one compact line with its line end, hence the "\n" in the expected texts. When jq
// fails its error text is returned in place of the result, so the failed comparison shows the
// reason.
std::string jq(const std::string& filter, const std::string& json) {
  TempDir tmp;
  writeFile(tmp.file("in"), json);
  RunResult r = testsupport::run("/bin/sh", {"-c", "jq -c '" + filter + "' < " + tmp.file("in")});
  return r.status == 0 ? r.out : "<jq: " + r.err + ">";
}

// SetUp() only writes the files; each test calls startDaemon() itself, so it can first change the
// configuration, move the database or plant a socket file. Daemons are ended with SIGKILL and get
// no chance to tidy up, and the firewall chain outlives them, so TearDown() removes the chain
// before the next test.
class DaemonControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but gtest still calls TearDown(), which therefore asks
    // the same question again.
    if (!managertest::privateNetworkNamespace()) GTEST_SKIP() << "run through tests/netns-run";
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // a stranger may reach the socket's directory
    // The directory run/ is not made here: the daemon has to create it, and the credentials test
    // checks the mode it gets.
    sock = dir.file("run/ulvo.sock");
    writeConfig(dir, "<socket>" + sock + "</socket>");
    writeFile(dir.file("trusted-ip.txt"), "^127\\.\n^192\\.0\\.2\\.99$\n");
    writeFile(dir.file("trusted-dns.txt"), "");
    // The records need a time relative to now. The blocked one lies 100 seconds back, recent
    // enough for its block to be set again at start; the other lies 90000 seconds, or 25 hours,
    // back and is not blocked. A fixed time would make the outcome depend on the day the test
    // runs.
    const int64_t now = time(nullptr);
    writeFile(dir.file("ipdb.csv"), "198.51.100.1;2024-05-01T13:45:10Z;2024-05-01T13:45:10Z;" +
                                        std::to_string(now - 100) +
                                        ";2;true;\"ssh\";host1.example\n"
                                        "198.51.100.2;2024-05-01T13:45:10Z;2024-05-01T13:45:10Z;" +
                                        std::to_string(now - 90000) + ";1;false;\"trap\";-\n");
  }

  void TearDown() override {
    // Both pids are -1 until a daemon is started. They must be skipped then, because kill(-1,
    // SIGKILL) signals every process the caller may signal.
    for (pid_t p : {pid, otherPid}) {
      if (p <= 0) continue;
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    // Reached after a skipped test too. Without this return the commands below would work on the
    // firewall rules of the machine itself.
    if (!managertest::privateNetworkNamespace()) return;
    for (auto* program : {&iptables, &managertest::ip6tables}) {
      // Each -D removes one matching jump, so it is repeated until none is left. Only then, and
      // once -F has emptied the chain, can -X delete it: iptables refuses to delete a chain that
      // is referenced or holds rules.
      while ((*program)({"-D", "INPUT", "-j", "ULVO"}).status == 0) {
      }
      (*program)({"-F", "ULVO"});
      (*program)({"-X", "ULVO"});
    }
  }

  // The text in control goes into <control> as it is, so a caller passes whole elements. The
  // honeypot rule "trap" is on and the log file rule "ssh" is off, and the status tables expect
  // just these two at start. Every daemon configured here binds port 2323, so two can run side by
  // side only in separate network namespaces.
  static void writeConfig(const TempDir& d, const std::string& control) {
    writeFile(
        d.file("config.xml"),
        "<config><settings><control>" + control +
            "</control></settings>"
            "<honeypot><honeypotrule><name>trap</name><bind>:2323</bind>"
            "<enable>true</enable></honeypotrule></honeypot>"
            "<logmonitor><logfilerule><name>ssh</name><logpath>/nonexistent</logpath>"
            "<error>Failed</error><enable>false</enable></logfilerule></logmonitor></config>");
  }

  // The daemon over the configuration in d, logging to d/log, its standard
  // output in d/stdout; in a network namespace of its own with newNetns.
  static pid_t spawn(const TempDir& d, bool newNetns = false) {
    pid_t p = fork();
    if (p == 0) {
      // Done in the child, so the test process stays in its namespace. The new one has its own
      // ports and firewall rules, but a Unix socket with a path belongs to the file system, so
      // both daemons still meet at the same socket.
      if (newNetns && unshare(CLONE_NEWNET) != 0) _exit(126);
      // O_CLOEXEC closes this descriptor at the exec; the copy that dup2 makes as descriptor 1
      // does not inherit the flag and stays open for the daemon.
      int out = open(d.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(out, 1);  // the trust lists' echo
      testsupport::execProgram(testsupport::ulvoBinary(),
                               {"-c", d.path, "-l", d.file("log"), "-v", "5"});
    }
    return p;
  }

  // Polls with ulvoctl itself, with pauses adding up to 10 seconds (200 times 50 ms). Returning
  // means the control socket answers, not that the honeypot is up: a test that needs the latter
  // waits for its log line.
  void startDaemon() {
    pid = spawn(dir);
    for (int i = 0; i < 200; ++i) {
      if (ctl({"status"}).status == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the control socket never answered\n" << readFile(dir.file("log"));
  }

  // Puts the socket option in front, so args begins with the command or with --json. In the tests
  // status 0 means done, 1 an error such as a record not found, and 2 arguments that ulvoctl turns
  // down.
  RunResult ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", sock});
    return testsupport::run(testsupport::ulvoctlBinary(), args);
  }

  // ulvoctl run as the stranger: its exit status, then its standard error.
  std::string ctlAsStranger(const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t child = fork();
    if (child == 0) {
      // Only standard error goes into the pipe; standard output stays that of the test.
      dup2(p[1], 2);
      // The order matters: after setuid the process no longer has the right to change its groups,
      // and would keep those of root. Status 125 tells a failure here from the statuses expected
      // of ulvoctl.
      if (setgroups(0, nullptr) != 0 || setgid(kStranger) != 0 || setuid(kStranger) != 0)
        _exit(125);
      std::vector<std::string> all = {"-s", sock};
      all.insert(all.end(), args.begin(), args.end());
      testsupport::execProgram(testsupport::ulvoctlBinary(), all);
    }
    // The parent's copy of the write end has to go first, or the pipe would never reach its end
    // and the read below would hang. Reading before waitpid keeps the child from blocking on a
    // full pipe.
    close(p[1]);
    std::string err = readAll(p[0]);
    close(p[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Status and message in one string, so that one comparison covers both, as in "1 ulvoctl:
    // permission denied: uid 1234 is not root\n". A child ended by a signal gives 128.
    return std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128) + " " + err;
  }

  Lines log() { return testsupport::unstampLines(readFile(dir.file("log"))); }
  // Looks within single lines, so part must not span a line end. The file is read anew on each
  // call, which lets a test poll with it.
  bool logHas(const std::string& part) {
    for (const std::string& line : log())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  TempDir dir;
  std::string sock;
  // TearDown() kills and reaps whatever these hold; otherPid is for a second daemon beside the
  // first.
  pid_t pid = -1, otherPid = -1;
};

// The steps build on each other: the bans below create the records and counts that list, status
// and metrics are compared with afterwards. Adding or removing a ban changes nearly every number
// further down.
TEST_F(DaemonControl, StatusListShowBanAndMetricsAsTextAndJson) {
  startDaemon();

  RunResult r = ctl({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  Lines lines = splitLines(r.out);
  // The first line holds the running time, so only its start is compared; the other eight are
  // compared whole. The two records, one of them blocked, come from the file that SetUp() wrote.
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[0].rfind("ulvo " ULVO_VERSION ", pid " + std::to_string(pid) + ", up ", 0), 0u)
      << lines[0];
  EXPECT_EQ(
      Lines(lines.begin() + 1, lines.end()),
      (Lines{"firewall:          iptables", "records:           2, 1 blocked",
             "queue:             0 now, 0 at most, room for 100", "last reseter pass: -",
             "rules:", "  RULE  KIND      ENABLED  OFFENCES  BLOCKED",
             "  trap  honeypot  yes      0         0", "  ssh   logfile   no       0         0"}));
  // The pid is compared inside the filter and comes out as true, which keeps the expected text
  // free of values that differ from run to run.
  r = ctl({"--json", "status"});
  EXPECT_EQ(jq("[.pid == " + std::to_string(pid) +
                   ", .firewall, .records, .queue, .last_reseter_pass, "
                   "[.rules[] | [.name, .kind, .enabled]]]",
               r.out),
            "[true,\"iptables\",{\"total\":2,\"blocked\":1},{\"length\":0,\"high_water\":0,"
            "\"capacity\":100},"
            "null,[[\"trap\",\"honeypot\",true],[\"ssh\",\"logfile\",false]]]\n");

  // Bans: queued as a detector's report, and with --wait the outcome.
  struct BanCase {
    std::vector<std::string> args;
    std::string out;
  };
  const BanCase bans[] = {
      {{"ban", "203.0.113.7", "--wait"}, "203.0.113.7: blocked\n"},
      {{"ban", "203.0.113.7", "--wait"}, "203.0.113.7: already blocked\n"},
      {{"ban", "192.0.2.99", "--wait", "--rule", "probe"}, "192.0.2.99: trusted\n"},
      {{"--json", "ban", "203.0.113.8", "--wait", "--rule", "probe"},
       "{\"address\":\"203.0.113.8\",\"outcome\":\"blocked\"}\n"},
      {{"ban", "203.0.113.9"}, "203.0.113.9: queued\n"},
  };
  for (const BanCase& c : bans) {
    r = ctl(c.args);
    EXPECT_EQ(r.status, 0) << c.args[1] << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Gives the ban sent without --wait up to 2 seconds (100 times 20 ms) to reach the chain.
  for (int i = 0; i < 100 && !chainHas("203.0.113.9"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const char* ip : {"198.51.100.1", "203.0.113.7", "203.0.113.8", "203.0.113.9"})
    EXPECT_TRUE(chainHas(ip)) << ip;
  EXPECT_FALSE(chainHas("192.0.2.99"));
  EXPECT_TRUE(logHas("Blocker got bad ip \"203.0.113.7\" rule \"manual\""));
  EXPECT_TRUE(logHas("Blocker skip trusted IP 192.0.2.99"));

  // list: one line per record, by address; --blocked leaves the others out.
  r = ctl({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  // Eight words for seven columns, since "BLOCK ENDS" is one heading; the rows below therefore
  // split into seven fields.
  EXPECT_EQ(fields(lines[0]), (std::vector<std::string>{"ADDRESS", "COUNT", "BLOCKED", "BLOCK",
                                                        "ENDS", "FORGOTTEN", "RULE", "HOST"}));
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f = fields(lines[i]);
    ASSERT_EQ(f.size(), 7u) << lines[i];
    // Times depend on the clock: the end of the block is reduced to "time" or "-", and the
    // FORGOTTEN column, f[4], is left out.
    rows.push_back({f[0], f[1], f[2], f[3] == "-" ? "-" : "time", f[5], f[6]});
  }
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"198.51.100.1", "2", "yes", "time", "ssh", "host1.example"},
                      {"198.51.100.2", "1", "no", "-", "trap", "-"},
                      {"203.0.113.7", "1", "yes", "time", "manual", "-"},
                      {"203.0.113.8", "1", "yes", "time", "probe", "-"},
                      {"203.0.113.9", "1", "yes", "time", "manual", "-"}}));
  // The last value compares two times instead of showing them: false means that the block does not
  // outlast the record. A host name shown as "-" in the text is null in JSON.
  r = ctl({"list", "--blocked", "--json"});
  EXPECT_EQ(jq("[.records[] | [.address, .counter, .blocked, .rule, .hostname, (.block_end > "
               ".forget_at)]]",
               r.out),
            "[[\"198.51.100.1\",2,true,\"ssh\",\"host1.example\",false],"
            "[\"203.0.113.7\",1,true,\"manual\",null,false],"
            "[\"203.0.113.8\",1,true,\"probe\",null,false],"
            "[\"203.0.113.9\",1,true,\"manual\",null,false]]\n");

  // show: one record.
  r = ctl({"show", "198.51.100.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  lines = splitLines(r.out);
  ASSERT_EQ(lines.size(), 9u) << r.out;
  EXPECT_EQ(lines[0], "address:        198.51.100.1");
  EXPECT_EQ(lines[1], "counter:        2");
  EXPECT_EQ(lines[2], "blocked:        yes");
  EXPECT_EQ(lines[5], "rule:           ssh");
  EXPECT_EQ(lines[6], "host name:      host1.example");
  EXPECT_EQ(lines[7], "first offence:  2024-05-01T13:45:10Z");
  r = ctl({"show", "198.51.100.2", "--json"});
  EXPECT_EQ(jq("[.address, .counter, .blocked, .block_end, .rule, .hostname]", r.out),
            "[\"198.51.100.2\",1,false,null,\"trap\",null]\n");
  // An unknown address is an error: status 1, the message on standard error and nothing on
  // standard output.
  r = ctl({"show", "203.0.113.200"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ulvoctl: 203.0.113.200: not found\n");

  // status counts what happened, by rule; metrics says the same.
  r = ctl({"status"});
  lines = splitLines(r.out);
  // Two lines more than before the bans, because the rule names "manual" and "probe" have each
  // gained a row.
  ASSERT_EQ(lines.size(), 11u) << r.out;
  EXPECT_EQ(lines[2], "records:           5, 4 blocked");
  EXPECT_EQ(
      Lines(lines.begin() + 8, lines.end()),
      (Lines{"  ssh     logfile   no       0         0", "  manual  manual    yes      3         2",
             "  probe   manual    yes      2         1"}));
  r = ctl({"metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  TempDir tmp;
  writeFile(tmp.file("metrics"), r.out);
  RunResult promtool =
      testsupport::run("/bin/sh", {"-c", "promtool check metrics < " + tmp.file("metrics")});
  EXPECT_EQ(promtool.status, 0) << promtool.out << promtool.err << r.out;
  // The line end in each sample fixes where the number stops; without it "ulvo_records 5" would
  // also match 50.
  for (const char* sample :
       {"ulvo_records 5\n", "ulvo_records_blocked 4\n",
        "ulvo_blocks_total{rule=\"manual\",kind=\"manual\"} 2\n",
        "ulvo_offences_reported_total{rule=\"probe\",kind=\"manual\"} 2\n",
        "ulvo_trusted_skips_total 1\n", "ulvo_hostname_lookup_seconds_count 5\n",
        "ulvo_database_save_seconds_count 3\n"})
    EXPECT_NE(r.out.find(sample), std::string::npos) << sample << r.out;
}

// Takes one record through its states: blocked, unblocked but kept, forgotten, unknown. Each
// answer depends on the request before it, so the order cannot be changed.
TEST_F(DaemonControl, UnbanAndForgetChangeTheChainAndTheFile) {
  startDaemon();
  const std::string db = dir.file("ipdb.csv");
  ASSERT_TRUE(chainHas("198.51.100.1")) << "re-blocked at start";

  RunResult r = ctl({"unban", "198.51.100.1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "198.51.100.1: unblocked\n");
  EXPECT_FALSE(chainHas("198.51.100.1"));
  // The counter is still 2 and only the blocked flag has turned false: unban lifts the block and
  // keeps the history.
  EXPECT_NE(dbLine(db, "198.51.100.1").find(";2;false;\"ssh\";host1.example"), std::string::npos)
      << dbLine(db, "198.51.100.1");
  EXPECT_TRUE(
      logHas("INFO |Unblock ip 198.51.100.1 host1.example on request from the control socket (uid "
             "0 pid "));
  // A known address without a block is a success with an outcome of its own; only an address
  // without a record gives status 1, as seen after the forget.
  r = ctl({"--json", "unban", "198.51.100.1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"address\":\"198.51.100.1\",\"outcome\":\"not blocked\"}\n");

  r = ctl({"forget", "198.51.100.1"});
  EXPECT_EQ(r.out, "198.51.100.1: forgotten\n");
  EXPECT_EQ(dbLine(db, "198.51.100.1"), "");
  EXPECT_TRUE(
      logHas("INFO |Remove ip 198.51.100.1 host1.example from database on request from the control "
             "socket"));
  r = ctl({"forget", "198.51.100.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ulvoctl: 198.51.100.1: not found\n");
  r = ctl({"unban", "198.51.100.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ulvoctl: 198.51.100.1: not found\n");

  // Forget lifts a block on its way out.
  ASSERT_EQ(ctl({"ban", "203.0.113.8", "--wait"}).out, "203.0.113.8: blocked\n");
  ASSERT_TRUE(chainHas("203.0.113.8"));
  r = ctl({"--json", "forget", "203.0.113.8"});
  EXPECT_EQ(r.out, "{\"address\":\"203.0.113.8\",\"outcome\":\"forgotten\"}\n");
  EXPECT_FALSE(chainHas("203.0.113.8"));
  EXPECT_EQ(dbLine(db, "203.0.113.8"), "");
  // Only the chain's declaration is left. That holds because the trust list here has patterns
  // only; a trusted network would have its own RETURN rule in the chain.
  EXPECT_EQ(chainRules(), Lines{"-N ULVO"});
  EXPECT_EQ(splitLines(readFile(db)).size(), 1u);  // 198.51.100.2 is left

  // Forgotten means the next offence starts at one hour again.
  ASSERT_EQ(ctl({"ban", "203.0.113.8", "--wait"}).out, "203.0.113.8: blocked\n");
  // The counter is 1 and not 2, so nothing of the forgotten record was carried over.
  EXPECT_NE(dbLine(db, "203.0.113.8").find(";1;true;\"manual\";"), std::string::npos)
      << dbLine(db, "203.0.113.8");
}

// Keeps just the blocks of either address family, leaving out the chain's declaration and the
// RETURN rules of trusted networks.
Lines rejects(const Lines& chain) {
  Lines found;
  for (const std::string& line : chain)
    if (line.find("REJECT") != std::string::npos) found.push_back(line);
  return found;
}

// Every block of both families goes in one request; the records stay with
// their counters in the database the setting names, the trusted network's
// own rule stays in the chain, and the next offence escalates as before.
TEST_F(DaemonControl, UnbanAllLiftsEveryBlockAndKeepsTheRecords) {
  // All files are changed before startDaemon(). The database moves to state/ and the setting names
  // it by a relative path, which has to be resolved from the directory of config.xml.
  ASSERT_EQ(mkdir(dir.file("state").c_str(), 0700), 0);
  const std::string db = dir.file("state/ipdb.csv");
  ASSERT_EQ(rename(dir.file("ipdb.csv").c_str(), db.c_str()), 0);
  writeFile(dir.file("trusted-ip.txt"), "^127\\.\n10.9.0.0/16\n");
  std::string config = readFile(dir.file("config.xml"));
  // Replacing zero characters inserts the element just before </settings>.
  config.replace(config.find("</settings>"), 0, "<database><path>state/ipdb.csv</path></database>");
  writeFile(dir.file("config.xml"), config);
  startDaemon();
  ASSERT_TRUE(chainHas("198.51.100.1")) << "re-blocked from the configured database";
  EXPECT_NE(access(dir.file("ipdb.csv").c_str(), F_OK), 0) << "nothing beside config.xml";

  for (const char* ip : {"203.0.113.8", "2001:db8::5"})
    ASSERT_EQ(ctl({"ban", ip, "--wait"}).out, std::string(ip) + ": blocked\n");
  ASSERT_EQ(rejects(chainRules()).size(), 2u);
  ASSERT_EQ(rejects(managertest::chainRules6()).size(), 1u);

  RunResult r = ctl({"unban", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "unblocked 3\n");
  EXPECT_EQ(rejects(chainRules()), Lines{});
  EXPECT_EQ(rejects(managertest::chainRules6()), Lines{});
  EXPECT_TRUE(managertest::contains(chainRules(), "-A ULVO -s 10.9.0.0/16 -j RETURN"))
      << testing::PrintToString(chainRules());
  // -C only checks for a rule: status 0 means the jump from INPUT is still there, so later bans
  // take effect.
  EXPECT_TRUE(iptables({"-C", "INPUT", "-j", "ULVO"}).status == 0);
  EXPECT_NE(dbLine(db, "198.51.100.1").find(";2;false;\"ssh\";host1.example"), std::string::npos)
      << dbLine(db, "198.51.100.1");
  EXPECT_NE(dbLine(db, "203.0.113.8").find(";1;false;\"manual\";"), std::string::npos);
  // All four records remain: two from the file and two from the bans.
  EXPECT_EQ(splitLines(readFile(db)).size(), 4u);
  // Counts the lines that start with this text: the request is logged once as a whole, not once
  // for each address.
  size_t said = 0;
  for (const std::string& line : log())
    said += line.rfind(
                "INFO |Unblock all 3 blocked ips on request from the control socket (uid 0 "
                "pid ",
                0) == 0;
  EXPECT_EQ(said, 1u);

  // Nothing left to lift; JSON gives the count as a number.
  r = ctl({"--json", "unban", "--all"});
  EXPECT_EQ(r.out, "{\"unblocked\":0}\n");
  EXPECT_EQ(ctl({"unban", "--all", "198.51.100.1"}).status, 2);
  EXPECT_EQ(ctl({"unban", "--all", "--fleet"}).status, 2);
  // Sent straight to the socket, since ulvoctl turns this combination down itself with status 2
  // and the daemon's own check would not be reached.
  EXPECT_EQ(ask(sock, "unban --all --fleet\n"),
            "error: unban: --all goes alone, the fleet keeps its blocks\n");

  // The counters stayed: a second offence blocks for a day.
  ASSERT_EQ(ctl({"ban", "203.0.113.8", "--wait"}).out, "203.0.113.8: blocked\n");
  EXPECT_NE(dbLine(db, "203.0.113.8").find(";2;true;\"manual\";"), std::string::npos)
      << dbLine(db, "203.0.113.8");
  EXPECT_TRUE(chainHas("203.0.113.8"));
}

TEST_F(DaemonControl, PeersAreCheckedByTheirCredentials) {
  startDaemon();
  struct stat st {};
  ASSERT_EQ(stat(dir.file("run").c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission bits together with the
  // set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // The file modes keep the stranger out ...
  EXPECT_EQ(ctlAsStranger({"unban", "198.51.100.1"}),
            "1 ulvoctl: cannot connect to " + sock + ": permission denied\n");
  // ... and where they let everyone in, the peer check does.
  ASSERT_EQ(chmod(dir.file("run").c_str(), 0777), 0);
  // With both modes opened the stranger can connect, so the refusal that follows can only come
  // from the daemon's look at the peer's uid.
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  EXPECT_EQ(ctlAsStranger({"unban", "198.51.100.1"}),
            "1 ulvoctl: permission denied: uid 1234 is not root\n");
  EXPECT_TRUE(chainHas("198.51.100.1"));
  EXPECT_TRUE(logHas("WARN |control socket " + sock + ": refused pid "));
  EXPECT_TRUE(logHas(": permission denied: uid 1234 is not root"));
  EXPECT_EQ(ctl({"status"}).status, 0);
}

TEST_F(DaemonControl, BadInputGetsAnErrorAndNeverReachesTheFirewall) {
  startDaemon();
  const size_t idleFds = openFds(pid);
  // The chain and the database file as they were before the bad input; both must be the same, byte
  // for byte, at the end.
  const Lines chainBefore = chainRules();
  const std::string dbBefore = readFile(dir.file("ipdb.csv"));

  // Texts that must never become a firewall source: refused by ulvoctl
  // itself (2) or by the daemon's check (1).
  for (const std::string& text : testsupport::hostileAddresses()) {
    for (const char* command : {"ban", "unban", "forget", "show"}) {
      RunResult r = ctl({command, text});
      EXPECT_TRUE(r.status == 1 || r.status == 2) << command << " [" << text << "] " << r.status;
    }
    // Straight onto the socket, past ulvoctl's own checks; a text with
    // blanks would be more than one word there.
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) continue;
    std::string answer = ask(sock, "ban " + text + " --wait\n");
    EXPECT_EQ(answer, "error: invalid address \"" + text + "\"\n");
  }
  EXPECT_EQ(ctl({"ban", "192.0.2.300"}).err, "ulvoctl: invalid address \"192.0.2.300\"\n");
  EXPECT_EQ(ctl({"ban", "192.0.2.1", "--rule", "x;y"}).status, 2);
  // The same bad name as above, now past ulvoctl, to show that the daemon checks rule names as
  // well.
  EXPECT_EQ(ask(sock, "ban 192.0.2.1 x;y\n"), "error: invalid rule name \"x;y\"\n");

  // Junk, too much, too little, and silence. The silent client must find
  // a place: every client above has been closed by now.
  EXPECT_TRUE(testsupport::waitUntil([&] { return openFds(pid) <= idleFds; }))
      << openFds(pid) << " descriptors, " << idleFds << " when idle";
  // Sends nothing and waits for the daemon to give up on it, on a thread of its own so that the
  // checks below run meanwhile. Up to the join these are EXPECTs and not ASSERTs: an early return
  // would destroy a thread that is still joinable, which ends the whole program.
  std::thread silent(
      [&] { EXPECT_EQ(ask(sock, ""), "error: timed out waiting for the request\n"); });
  // 8192 bytes without a line end, twice the limit of 4096.
  EXPECT_EQ(ask(sock, std::string(8192, 'a')),
            "error: request too long (at most 4096 bytes in one line)\n");
  EXPECT_EQ(ask(sock, "\x16\x03\x01\x02\x00\x01"),
            "error: request is not text (byte 0x16 at offset 0)\n");
  // Text without a line end: the answer must name that, not the time-out that the silent client
  // gets.
  EXPECT_EQ(ask(sock, "unban 192.0.2", true), "error: incomplete request: no line end\n");
  EXPECT_EQ(ask(sock, "shutdown\n"), "error: unknown command \"shutdown\"\n");
  EXPECT_EQ(ask(sock, "unban 198.51.100.1 --fleet\n"),
            "error: unban --fleet: this daemon shares no blocks with a fleet\n");

  // Many clients at once: a few are served, the rest refused at once.
  std::vector<int> idle;
  // Sixteen connections that send nothing take up every place there is, so the request after them
  // is refused. They are closed again below, or the last status would be refused too.
  for (int i = 0; i < 16; ++i) idle.push_back(connectTo(sock));
  EXPECT_EQ(ask(sock, "status\n"), "error: too many clients (at most 16 at once), try again\n");
  for (int fd : idle) close(fd);
  silent.join();

  EXPECT_EQ(chainRules(), chainBefore);
  EXPECT_EQ(readFile(dir.file("ipdb.csv")), dbBefore);
  EXPECT_EQ(ctl({"status"}).status, 0) << "the daemon serves on";
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(kill(pid, 0), 0);
}

TEST_F(DaemonControl, AThousandRequestsLeaveNoDescriptorBehind) {
  startDaemon();
  // The control socket answers before the honeypot has its socket: count
  // once the start-up is over and the count holds still.
  for (int i = 0; i < 200 && readFile(dir.file("log")).find("Launch honeypot") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t before = openFds(pid);
  // Takes the count as settled once two readings 200 ms apart agree, trying for up to 10 seconds.
  // A count taken too early would make the honeypot's own socket look like a leak at the end.
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t again = openFds(pid);
    if (again == before) break;
    before = again;
  }
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int failures = 0;
  for (int i = 0; i < 1000; ++i) {
    // Five kinds of request in turn, 200 of each: two that succeed, one with a "not found" answer,
    // one unknown command and one client that leaves without a word. An expected error counts as a
    // failure only if its text is wrong.
    switch (i % 5) {
      case 0: failures += !ctl::exchange(sock, "status", devnull).ok; break;
      case 1: failures += !ctl::exchange(sock, "list --json", devnull).ok; break;
      case 2:
        failures +=
            ctl::exchange(sock, "show 203.0.113.1", devnull).error != "203.0.113.1: not found";
        break;
      case 3: failures += ask(sock, "bogus\n").rfind("error: ", 0) != 0; break;
      case 4: {
        int fd = connectTo(sock);  // connects and leaves at once
        failures += fd < 0;
        close(fd);
        break;
      }
    }
  }
  close(devnull);
  EXPECT_EQ(failures, 0);
  size_t after = openFds(pid);
  // The daemon closes its side of the last connections in its own time, so the count gets up to 5
  // seconds of pauses to come back to the earlier one.
  for (int i = 0; i < 500 && after != before; ++i) {  // slow under ThreadSanitizer
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = openFds(pid);
  }
  EXPECT_EQ(after, before);
}

TEST_F(DaemonControl, AStaleSocketIsReplacedALiveOneNeverTakenOver) {
  // What a killed daemon leaves: a socket file nobody answers on.
  ASSERT_EQ(mkdir(dir.file("run").c_str(), 0750), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed above, so the copied path ends in a null byte as long as it is shorter
  // than sun_path, 108 bytes on Linux.
  memcpy(addr.sun_path, sock.data(), sock.size());
  // bind creates the socket file and close does not remove it. With no process behind it a
  // connection is refused, which is how the daemon can tell it from a live socket.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  startDaemon();
  EXPECT_FALSE(logHas("No control socket"));

  // A second daemon on the same path, guarding a network namespace of its
  // own: it logs why it has no socket and protects its host all the same.
  TempDir other;
  writeConfig(other, "<socket>" + sock + "</socket>");
  // The separate namespace gives the second daemon its own port 2323 and its own chain, leaving
  // the socket path as the only thing the two contend for.
  otherPid = spawn(other, true);
  // The honeypot and the control socket start on threads of their own:
  // either line may come first.
  std::string otherLog;
  for (int i = 0; i < 200 && (otherLog.find("Launch honeypot") == std::string::npos ||
                              otherLog.find("No control socket") == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    otherLog = readFile(other.file("log"));
  }
  EXPECT_NE(otherLog.find("ERROR|"), std::string::npos) << otherLog;
  EXPECT_NE(otherLog.find(" No control socket: another process answers on " + sock + "\n"),
            std::string::npos)
      << otherLog;
  EXPECT_NE(otherLog.find("Launch honeypot"), std::string::npos) << otherLog;
  EXPECT_EQ(kill(otherPid, 0), 0) << "the second daemon runs on";
  RunResult r = ctl({"--json", "status"});
  // The answer carries the first daemon's pid, so the path still leads to it.
  EXPECT_EQ(jq(".pid", r.out), std::to_string(pid) + "\n") << "the first keeps its socket";

  // And one told to have none makes none.
  TempDir off;
  writeConfig(off, "<socket></socket>");
  // This pid is held in a local variable that TearDown() does not know, so the test ends and reaps
  // the process itself, before the checks on its log.
  pid_t offPid = spawn(off, true);
  std::string offLog;
  for (int i = 0; i < 200 && (offLog.find("Launch honeypot") == std::string::npos ||
                              offLog.find("Control socket off") == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    offLog = readFile(off.file("log"));
  }
  kill(offPid, SIGKILL);
  waitpid(offPid, nullptr, 0);
  EXPECT_NE(offLog.find(" Control socket off\n"), std::string::npos) << offLog;
  // Having no socket by choice is not an error, unlike the second daemon's failure to get one.
  EXPECT_EQ(offLog.find("ERROR|"), std::string::npos) << offLog;
}

}  // namespace

// A rule naming a journal and a file reads the file while the journal has
// no entries of its unit, and the journal after a reload once it has; a
// rule that reads nothing past its silentafter shows in the log, status
// and metrics until it reads again.
TEST_F(DaemonControl, ARuleWithBothSourcesChoosesAndASilentOneIsReported) {
  const std::string journal = dir.file("journal"), authLog = dir.file("auth.log");
  ASSERT_TRUE(std::filesystem::create_directory(journal));
  // appendJournal() returns an error text, or "" when it worked. The journal holds an entry of
  // another unit only, so it exists and can be read but has nothing for ssh.service.
  ASSERT_EQ(testsupport::appendJournal(journal + "/x.journal",
                                       {testsupport::unitEntry("cron.service", "tick")}),
            "");
  writeFile(authLog, "");
  // Replaces the configuration from SetUp() with a single rule, which is why the filters below can
  // use .rules[0]. The interval and the silence limit are 1 second each to keep the test short.
  writeFile(dir.file("config.xml"),
            "<config><settings><control><socket>" + sock +
                "</socket></control></settings><logmonitor><logfilerule><name>ssh</name>"
                "<journal>_SYSTEMD_UNIT=ssh.service</journal><journaldir>" +
                journal + "</journaldir><logpath>" + authLog +
                "</logpath><error>Failed</error><ip>from (\\S+)</ip><interval>1</interval>"
                "<silentafter>1</silentafter><enable>true</enable></logfilerule></logmonitor>"
                "</config>");
  startDaemon();
  // Polls for up to 10 seconds of pauses (400 times 25 ms), plus the time the check itself takes,
  // which for metricHas() includes a run of ulvoctl.
  auto waitFor = [&](const std::function<bool()>& holds) {
    for (int i = 0; i < 400; ++i) {
      if (holds()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  auto metricHas = [&](const std::string& sample) {
    return ctl({"metrics"}).out.find(sample) != std::string::npos;
  };
  // Ends in a blank, so that a caller adds the value and the line end: "1\n" for silent.
  const std::string silentMetric = "ulvo_rule_silent{rule=\"ssh\",kind=\"logfile\"} ";
  EXPECT_TRUE(logHas("INFO |Rule \"ssh\" reads " + authLog + ": the journal in " + journal +
                     " has no entries for _SYSTEMD_UNIT=ssh.service"));

  // Waits for the metric first. The file stays empty until "hello" is appended, so the rule is
  // still silent when the log and both forms of status are checked.
  ASSERT_TRUE(waitFor([&] { return metricHas(silentMetric + "1\n"); })) << ctl({"metrics"}).out;
  EXPECT_TRUE(logHas("WARN |Rule \"ssh\" has read nothing from " + authLog +
                     " for 1 seconds (<silentafter>)"));
  RunResult r = ctl({"status"});
  EXPECT_NE(r.out.find("  ssh is silent: nothing read from " + authLog + " since "),
            std::string::npos)
      << r.out;
  r = ctl({"--json", "status"});
  EXPECT_EQ(jq(".rules[0] | [.source, .silent]", r.out), "[\"" + authLog + "\",true]\n");

  // A line read: no longer silent (and, with no line since, silent again
  // a second later, which the Info before it shows).
  testsupport::appendFile(authLog, "hello\n");
  // "hello" does not match the rule's error pattern "Failed": any line read ends the silence, not
  // only an offence.
  ASSERT_TRUE(waitFor([&] { return logHas("INFO |Rule \"ssh\" reads again from " + authLog); }))
      << readFile(dir.file("log"));

  // The journal gained the unit's entries: the reload restarts the rule on it.
  ASSERT_EQ(testsupport::appendJournal(journal + "/x.journal",
                                       {testsupport::unitEntry("ssh.service", "listening")}),
            "");
  // The configuration is unchanged; the reload picks another source only because the journal now
  // has an entry of the unit. The answer has to name the rule.
  r = ctl({"reload"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"ssh\""), std::string::npos) << r.out;
  EXPECT_TRUE(logHas("INFO |Rule \"ssh\" reads the journal in " + journal +
                     " (_SYSTEMD_UNIT=ssh.service)"));
  r = ctl({"--json", "status"});
  EXPECT_EQ(jq(".rules[0].source", r.out),
            "\"the journal in " + journal + " (_SYSTEMD_UNIT=ssh.service)\"\n");
}
