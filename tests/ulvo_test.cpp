// The command line and the signals, run on the real binary: every byte on
// each stream and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "support/support.h"

using testsupport::run;
using testsupport::TempDir;
using testsupport::ulvoBinary;

namespace {

// Compared byte for byte, odd spellings included, so a change here needs the same change in the
// binary.
const std::string kOptionsList =
    "  -c string\n"
    "    \tPath to configuration directory. Default . or /etc/ulvo. Programm expected\n"
    "    \tin the configuration directroy config.xml, trusted-ip.txt, trusted-dns.txt\n"
    "    \tand save there the database ipdb.csv\n"
    "  -l string\n"
    "    \tPath to logfile. If not defined output on console.\n"
    "  -v int\n"
    "    \tLoglevel. 5=Devug, 4=Info, 3=Warning, 2=Error, 1=Fatal, 0=NoLog (default 4)\n";

const std::string kProgram = "ulvo-under-test";
// Built from the two constants above, which must stay defined before it: within one file such
// objects are initialised in order of definition. kProgram is handed to the binary as argv[0],
// which is how it gets into the usage line.
const std::string kUsage = "Usage of " + kProgram + ":\n" + kOptionsList;
const std::string kBanner =
    "Orvanel is intelligente system to reduce possibility abuse online systeme\n"
    "ulvo version " ULVO_VERSION "\n\n";
const std::string kClosing = "\nFor start in background use vovor\n";

// One command line with its exact expected streams. A status of -1 is no exit status but marks a
// case where parsing stops without an error and start-up goes on; out and err are then not used.
struct CliCase {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

std::string usageError(const std::string& first) { return first + "\n" + kUsage; }

// A daemon running beside the test. pid is positive as long as the child has not been reaped;
// whoever reaps it must set pid to -1, as wait does. The destructor sends no stop signal: it waits
// for the daemon to end by itself and kills it after the deadline, so a test should signal the
// daemon first.
struct Daemon {
  pid_t pid = -1;
  int status = -1;  // exit status, or 128 + signal
  // The daemon on dir, logging to dir/log at Debug; with args, on those,
  // its standard output in dir/stdout.
  explicit Daemon(const TempDir& dir, std::vector<std::string> args = {}) {
    // Noted before args is filled in, because the child still needs to know which case it is.
    const bool ownArgs = args.empty();
    if (ownArgs) args = {"-c", dir.path, "-l", dir.file("log"), "-v", "5"};
    const std::string out = dir.file("stdout");
    pid = fork();
    if (pid == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // Only a daemon on given args writes to this file. The default one logs to dir/log and keeps
      // the test's standard output. dup2 leaves descriptor 1 open across exec although fd is
      // close-on-exec.
      if (!ownArgs) dup2(fd, 1);
      testsupport::execProgram(ulvoBinary(), args);
    }
  }
  // Waits for the end, at most 20 s, then kills.
  int wait() {
    int raw = 0;
    // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended, and only
    // then is raw filled in.
    if (!testsupport::waitUntil([&] { return waitpid(pid, &raw, WNOHANG) == pid; })) {
      kill(pid, SIGKILL);
      waitpid(pid, &raw, 0);
    }
    // The number is free for reuse once the child is reaped, so the destructor must not wait for
    // it or signal it again.
    pid = -1;
    return status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  ~Daemon() {
    if (pid > 0) wait();
  }
};

}  // namespace

TEST(CommandLine, HelpAndErrorsAreExact) {
  // Messages name a flag with one dash even when it was given with two, as "--v" shows. Numbers
  // follow their prefix: "08" fails because a leading 0 means octal, and an underscore must stand
  // between digits or after the prefix. 9223372036854775808 is 2^63, one more than a signed 64-bit
  // integer holds, so it is out of range rather than a parse error. In quoted values, control
  // characters and bytes that are not valid UTF-8 come back escaped, while a printable é stays as
  // it is.
  const std::vector<CliCase> cases = {
      // The help shortcut: only as the very first argument.
      {{"-h"}, kBanner + kClosing, kOptionsList, 0},
      {{"-?"}, kBanner + kClosing, kOptionsList, 0},
      {{"?"}, kBanner + kClosing, kOptionsList, 0},
      {{"-h", "-v", "abc"}, kBanner + kClosing, kOptionsList, 0},
      // Other help requests: usage on standard error, status 0.
      {{"-v", "5", "-h"}, "", kUsage, 0},
      {{"--help"}, "", kUsage, 0},
      {{"-help"}, "", kUsage, 0},
      {{"--h"}, "", kUsage, 0},
      {{"-help=1"}, "", kUsage, 0},
      // Errors: message, usage, status 2.
      {{"-hx"}, "", usageError("flag provided but not defined: -hx"), 2},
      {{"-?x"}, "", usageError("flag provided but not defined: -?x"), 2},
      {{"-x", "1"}, "", usageError("flag provided but not defined: -x"), 2},
      {{"-c=", "-q"}, "", usageError("flag provided but not defined: -q"), 2},
      {{"---x"}, "", usageError("bad flag syntax: ---x"), 2},
      {{"-=x"}, "", usageError("bad flag syntax: -=x"), 2},
      {{"--=x"}, "", usageError("bad flag syntax: --=x"), 2},
      {{"-c"}, "", usageError("flag needs an argument: -c"), 2},
      {{"-v", "3", "-l"}, "", usageError("flag needs an argument: -l"), 2},
      {{"--v"}, "", usageError("flag needs an argument: -v"), 2},
      {{"-v", "abc"}, "", usageError("invalid value \"abc\" for flag -v: parse error"), 2},
      {{"-v", ""}, "", usageError("invalid value \"\" for flag -v: parse error"), 2},
      {{"-v="}, "", usageError("invalid value \"\" for flag -v: parse error"), 2},
      {{"-v", "5.0"}, "", usageError("invalid value \"5.0\" for flag -v: parse error"), 2},
      {{"-v", " 5"}, "", usageError("invalid value \" 5\" for flag -v: parse error"), 2},
      {{"-v", "08"}, "", usageError("invalid value \"08\" for flag -v: parse error"), 2},
      {{"-v", "0x"}, "", usageError("invalid value \"0x\" for flag -v: parse error"), 2},
      {{"-v", "_1"}, "", usageError("invalid value \"_1\" for flag -v: parse error"), 2},
      {{"-v", "1__0"}, "", usageError("invalid value \"1__0\" for flag -v: parse error"), 2},
      {{"-v", "1_"}, "", usageError("invalid value \"1_\" for flag -v: parse error"), 2},
      {{"-v", "--"}, "", usageError("invalid value \"--\" for flag -v: parse error"), 2},
      {{"-v", "a\"b\\c\td\x01"},
       "",
       usageError("invalid value \"a\\\"b\\\\c\\td\\x01\" for flag -v: parse error"),
       2},
      {{"-v", "\xc3\xa9\xc2\x85\xe0\x80\x80\xff"},
       "",
       usageError("invalid value \"\xc3\xa9\\u0085\\xe0\\x80\\x80\\xff\" for flag -v: parse error"),
       2},
      {{"-v", "9223372036854775808"},
       "",
       usageError("invalid value \"9223372036854775808\" for flag -v: value out of range"),
       2},
      {{"-v", "-9223372036854775809"},
       "",
       usageError("invalid value \"-9223372036854775809\" for flag -v: value out of range"),
       2},
      {{"-v", "0x10000000000000000"},
       "",
       usageError("invalid value \"0x10000000000000000\" for flag -v: value out of range"),
       2},
      // Parsing stops at a plain word, at "-" and after "--".
      {{"word", "-x"}, "", "", -1},
      {{"-", "-x"}, "", "", -1},
      {{"--", "-x"}, "", "", -1},
  };
  TempDir dir;
  for (const CliCase& c : cases) {
    std::string label;
    // The brackets make empty values and blanks visible: "-v" with " 5" is labelled [-v][ 5].
    for (const std::string& a : c.args) label += "[" + a + "]";
    // Stopped parsing goes on to the configuration; an empty working
    // directory makes that end with a Fatal on standard output.
    testsupport::RunResult r = run(ulvoBinary(), c.args, dir.path, kProgram);
    // Had the "-x" after the stopping point been parsed, the result would be status 2 with a usage
    // text. Status 1, an empty standard error and the missing configuration show that it was not.
    if (c.status == -1) {
      EXPECT_EQ(r.status, 1) << label;
      EXPECT_EQ(r.err, "") << label;
      EXPECT_NE(r.out.find("Config file ./config.xml or /etc/ulvo/config.xml not found."),
                std::string::npos)
          << label << r.out;
      continue;
    }
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  // Only argv[0] carries this path, and nothing needs to exist there; the program executed is
  // still ulvoBinary().
  testsupport::RunResult r = run(ulvoBinary(), {"-nope"}, "", "./some/path/ulvo");
  EXPECT_EQ(r.err,
            "flag provided but not defined: -nope\nUsage of ./some/path/ulvo:\n" + kOptionsList);
}

// Accepted values of -v, told apart by what the daemon then logs: a
// configuration that gives three Warn lines and then a Fatal.
TEST(CommandLine, LogLevelLiterals) {
  TempDir dir;
  // The watched and trusted files exist, though empty: a missing trusted file logs a WARN of its
  // own, which would spoil the count of three.
  testsupport::writeFile(dir.file("watched.log"), "");
  testsupport::writeFile(dir.file("trusted-ip.txt"), "");
  testsupport::writeFile(dir.file("trusted-dns.txt"), "");
  testsupport::writeFile(dir.file("config.xml"),
                         "<config><logmonitor><logfilerule><name>r</name><logpath>" +
                             dir.file("watched.log") +
                             "</logpath><error>(</error><enable>true</enable>"
                             "</logfilerule></logmonitor></config>");
  // Levels are told apart only as far as the WARN and FATAL counts show. Level 2 is therefore
  // listed as 1, and 1_000 as 3.
  struct LevelCase {
    std::string value;
    int level;  // 3 or more, 1 (Fatal only) or 0 (nothing)
  };
  // The prefixes 0x, 0o and 0b, in either case, choose the base, and a bare leading 0 means octal:
  // "0b1_1" is 3, "0_2" is 2 and "017" is 15. Zero and negative values silence the log. Both ends
  // of the signed 64-bit range are accepted; one step beyond is an error in the test above.
  const std::vector<LevelCase> cases = {
      {"3", 3},
      {"2", 1},
      {"+3", 3},
      {"0x3", 3},
      {"0X2", 1},
      {"0o3", 3},
      {"0O2", 1},
      {"03", 3},
      {"02", 1},
      {"0b11", 3},
      {"0B10", 1},
      {"0b1_1", 3},
      {"1_000", 3},
      {"0x_3", 3},
      {"0_2", 1},
      {"-0x5", 0},
      {"0", 0},
      {"-1", 0},
      {"-9223372036854775808", 0},
      {"9223372036854775807", 3},
      {"017", 3},
      {"0o17", 3},
      {"0b101", 3},
      {"0x5", 3},
  };
  for (const LevelCase& c : cases) {
    // Each value is given in both forms: as a separate argument after -v, and joined with "="
    // after two dashes.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v", c.value, "-c", dir.path},
          std::vector<std::string>{"-c", dir.path, "--v=" + c.value}}) {
      testsupport::RunResult r = run(ulvoBinary(), args);
      // The status is 1 at each level, even where the Fatal line itself is not logged.
      EXPECT_EQ(r.status, 1) << c.value;
      std::vector<std::string> lines = testsupport::unstampLines(r.out);
      size_t warns = 0, fatals = 0;
      for (const std::string& l : lines) {
        // rfind from position 0 matches only at the start of the line, and the comparison adds 0
        // or 1.
        warns += l.rfind("WARN |", 0) == 0;
        fatals += l.rfind("FATAL|", 0) == 0;
      }
      EXPECT_EQ(warns, c.level >= 3 ? 3u : 0u) << c.value << "\n" << r.out;
      EXPECT_EQ(fatals, c.level >= 1 ? 1u : 0u) << c.value << "\n" << r.out;
    }
  }
}

TEST(CommandLine, LastValueWinsAndValuesMayStartWithDash) {
  TempDir dir;
  // -c -l takes "-l" as the configuration directory.
  testsupport::RunResult r = run(ulvoBinary(), {"-c", "-l"}, dir.path);
  // The relative path -l/config.xml is looked up in the empty working directory, so the message
  // names the directory that was taken.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Config file -l/config.xml not found"), std::string::npos) << r.out;

  // Level 0 would suppress the Fatal line, so seeing it proves that the later -v 1 replaced the
  // first value.
  r = run(ulvoBinary(), {"-v", "0", "-c", "/nonexistent", "-v", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("FATAL|"), std::string::npos) << r.out;

  // Parsed as a flag, "-v abc" would be a usage error with status 2.
  r = run(ulvoBinary(), {"-c", "/nonexistent", "extra", "-v", "abc"});
  EXPECT_EQ(r.status, 1) << "parsing stops at the plain word";
  EXPECT_NE(r.out.find("Config file /nonexistent/config.xml not found"), std::string::npos);
}

TEST(CommandLine, UnopenableLogFileGoesToStandardError) {
  TempDir dir;
  // The directories no/such do not exist, so the log file cannot be created.
  testsupport::RunResult r = run(ulvoBinary(), {"-l", dir.file("no/such/log"), "-c", dir.path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Matched from " open" on, so whatever stands before it in the line is left open.
  EXPECT_NE(r.err.find(" open " + dir.file("no/such/log") + ": no such file or directory\n"),
            std::string::npos)
      << r.err;
}

// Everything printed before a Fatal reaches a pipe, in order: nothing may
// sit in a buffer when the process ends.
TEST(StartUp, OutputBeforeFatalReachesAPipe) {
  // run reads through a pipe, where C standard output is normally buffered in full rather than by
  // line, so lines not flushed before the end would be missing here.
  TempDir dir;
  // The pattern is expected back as a plain line without a log prefix. trusted-dns.txt is left out
  // on purpose to give the WARN between it and the Fatal, and comparing the whole list checks the
  // order as well.
  testsupport::writeFile(dir.file("trusted-ip.txt"), "^10\\.0\\.0\\.1$\n");
  testsupport::writeFile(dir.file("config.xml"), "<config></config>");
  testsupport::RunResult r = run(ulvoBinary(), {"-c", dir.path});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines = testsupport::unstampLines(r.out);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"^10\\.0\\.0\\.1$",
                                      "WARN |File " + dir.file("trusted-dns.txt") + " not found",
                                      "FATAL|Invalid configuration. No rules defined."}));
}

// The start banner and settings, and a configuration whose rules are all
// disabled: the manager starts, no detector does, and the daemon idles.
TEST(StartUp, BannerThenIdleWithoutDetectors) {
  TempDir dir;
  // The disabled rule is needed: a configuration without one ends in the Fatal "No rules defined"
  // of the test above.
  testsupport::writeFile(dir.file("config.xml"),
                         "<config><settings><control><socket></socket></control></settings>"
                         "<honeypot><honeypotrule><name>off</name><bind>:1</bind>"
                         "<enable>false</enable></honeypotrule></honeypot></config>");
  std::vector<std::string> lines = {
      "WARN |File " + dir.file("trusted-ip.txt") + " not found",
      "WARN |File " + dir.file("trusted-dns.txt") + " not found",
      "INFO |",
      "INFO |Start bad IP blocker. Version " ULVO_VERSION " Running on linux",
      "INFO |",
      "INFO |Trusted IP \"\"",
      "INFO |Trusted DNS \"\"",
      "INFO |Database \"" + dir.file("ipdb.csv") + "\"",
      "INFO |Load database with 0 records",
      "INFO |Docker support disabled - chain ULVO hooked only into INPUT",
  };
  // Reads the file afresh on each call, and gives no lines as long as the daemon has not created
  // it.
  const auto out = [&] {
    return testsupport::unstampLines(testsupport::readFile(dir.file("stdout")));
  };
  Daemon d(dir, {"-c", dir.path});
  // Waits for all ten start lines, so that the signal below cannot cut the start short and the
  // final comparison has the full list.
  EXPECT_TRUE(testsupport::waitUntil([&] { return out().size() >= lines.size(); }));
  // 0 means the child exists and has not ended; its pid here would mean that it had exited.
  EXPECT_EQ(waitpid(d.pid, nullptr, WNOHANG), 0) << "it idles";
  kill(d.pid, SIGTERM);
  EXPECT_EQ(d.wait(), 0);
  // Added only now, because the wait above counts the start lines alone.
  lines.push_back("INFO |Stop bad IP blocker on SIGTERM - the blocks stay in force");
  EXPECT_EQ(out(), lines);
}

// A fleet whose server cannot be reached costs one warning, not the start:
// the daemon runs on and protects the host alone.
TEST(StartUp, FleetWithoutItsServerWarnsOnceAndRunsOn) {
  TempDir dir;
  testsupport::writeFile(
      dir.file("config.xml"),
      "<config><settings><fleet><enable>true</enable><url>nats://127.0.0.1:1</url>"
      "<node>solo</node></fleet></settings>"
      "<honeypot><honeypotrule><name>off</name><bind>:1</bind>"
      "<enable>false</enable></honeypotrule></honeypot></config>");
  // Running into the three-second limit is the expected end here. run keeps what it read before
  // the kill, so the lines can still be counted.
  testsupport::RunResult r = run(ulvoBinary(), {"-c", dir.path, "-v", "5"}, "", "", 3);
  EXPECT_EQ(r.status, 128 + SIGKILL) << "still running when the test ended it";
  const std::vector<std::string> lines = testsupport::unstampLines(r.out);
  int started = 0, warned = 0, fatal = 0;
  for (const std::string& line : lines) {
    // The start line is compared whole. The warning is matched only up to the dash, as the reason
    // after it may differ between systems.
    started += line == "DEBUG|Fleet started as node solo on stream ULVO subject ulvo.offences";
    warned += line.starts_with("WARN |Fleet cannot reach NATS at nats://127.0.0.1:1 - ");
    fatal += line.starts_with("FATAL|");
  }
  EXPECT_EQ(started, 1) << r.out;
  EXPECT_EQ(warned, 1) << r.out;
  EXPECT_EQ(fatal, 0) << r.out;
}

// Standard output whose reader is gone: the lines are lost, the process
// goes on to its normal end instead of dying of SIGPIPE.
TEST(StartUp, ClosedStandardOutputCostsLinesNotTheProcess) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, std::vector<std::string>{"-c", "/nonexistent"}}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Closed before the fork, so that no process holds the read end: the daemon's first write then
    // fails with EPIPE and raises SIGPIPE, which by default kills the writer.
    close(fds[0]);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      testsupport::execProgram(ulvoBinary(), args);
    }
    close(fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A process killed by SIGPIPE has not exited normally and fails here, before its status is
    // looked at.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), args[0] == "-h" ? 0 : 1);
  }
}

namespace {

std::vector<std::string> logOf(const TempDir& dir) {
  return testsupport::unstampLines(testsupport::readFile(dir.file("log")));
}
// Compares whole lines without their time stamps, so a message that merely contains the text does
// not count. As long as there is no log the answer is false, which lets waitUntil poll it.
bool logHas(const TempDir& dir, const std::string& line) {
  for (const std::string& l : logOf(dir))
    if (l == line) return true;
  return false;
}
// The rules of the chain as iptables prints them; empty when there is no such chain, since the
// complaint goes to standard error.
std::string chain() { return run("/sbin/iptables", {"-S", "ULVO"}).out; }
void removeChain() {
  // The order matters, because iptables does not delete a chain that is still jumped to or still
  // holds rules. Each -D takes out one matching jump, so the loop runs until the first failure,
  // when none is left.
  while (run("/sbin/iptables", {"-D", "INPUT", "-j", "ULVO"}).status == 0) {
  }
  run("/sbin/iptables", {"-F", "ULVO"});
  run("/sbin/iptables", {"-X", "ULVO"});
}
// Compares this process's network namespace with that of process 1. The tests below change real
// iptables rules, INPUT included, so they are skipped when the two are the same.
bool privateNetworkNamespace() {
  return run("/bin/sh", {"-c",
                         "[ \"$(readlink /proc/self/ns/net)\" != \"$(readlink "
                         "/proc/1/ns/net)\" ]"})
             .status == 0;
}

// Gives the daemon a rule, which it needs in order to start, but a disabled one, so no detector
// runs.
const std::string kRuleOff =
    "<honeypot><honeypotrule><name>off</name><bind>:1</bind>"
    "<enable>false</enable></honeypotrule></honeypot>";

}  // namespace

// SIGHUP reloads as ulvoctl reload does; SIGTERM and SIGINT stop the
// daemon with status 0 and leave its blocks in force.
TEST(Signals, HangUpReloadsAndAStopSignalEndsWithTheBlocksInForce) {
  if (!privateNetworkNamespace()) GTEST_SKIP() << "run through tests/netns-run";
  for (int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sigabbrev_np(stopSignal));
    TempDir dir;
    testsupport::writeFile(dir.file("trusted-ip.txt"), "");
    testsupport::writeFile(dir.file("trusted-dns.txt"), "");
    testsupport::writeFile(dir.file("config.xml"), "<config>" + kRuleOff + "</config>");
    // A record stored before the start, with its epoch field 100 seconds in the past. The daemon
    // must turn it into the rule below without any new offence.
    testsupport::writeFile(dir.file("ipdb.csv"),
                           "198.51.100.1;2024-05-01T13:45:10Z;2024-05-01T13:45:10Z;" +
                               std::to_string(time(nullptr) - 100) + ";1;true;\"ssh\";-\n");
    const std::string rule = "-A ULVO -s 198.51.100.1/32 -j REJECT";
    {
      Daemon d(dir);
      // The rule in the chain shows that the start has got as far as the blocks. A SIGHUP sent
      // before a process handles it would simply end it.
      ASSERT_TRUE(testsupport::waitUntil([&] { return chain().find(rule) != std::string::npos; }));
      kill(d.pid, SIGHUP);
      // No file has changed since the start, so the reload must say so. Waiting for the line also
      // makes sure the reload is done before the stop signal follows.
      EXPECT_TRUE(testsupport::waitUntil(
          [&] { return logHas(dir, "INFO |Reload configuration: nothing changed"); }));
      kill(d.pid, stopSignal);
      EXPECT_EQ(d.wait(), 0);
    }
    const std::vector<std::string> lines = logOf(dir);
    // sigabbrev_np gives the name without SIG, such as "TERM", so the prefix is put back here. The
    // stop message must be the very last line.
    EXPECT_EQ(lines.back(), std::string("INFO |Stop bad IP blocker on SIG") +
                                sigabbrev_np(stopSignal) + " - the blocks stay in force");
    for (const std::string& l : lines) EXPECT_NE(l.rfind("FATAL|", 0), 0u) << l;
    // Asked after the daemon has ended: the rule must outlive it.
    EXPECT_NE(chain().find(rule), std::string::npos) << chain();
    // The chain survives the daemon, so without this the SIGINT round would find the rule of the
    // SIGTERM round and pass its first wait at once.
    removeChain();
  }
}

// A running part that fails (the blocker, whose save cannot replace the
// database) ends the daemon through main: its Fatal line, status 1.
TEST(Signals, ABlockerThatFailsEndsTheDaemonWithItsFatalLine) {
  if (!privateNetworkNamespace()) GTEST_SKIP() << "run through tests/netns-run";
  TempDir dir;
  testsupport::writeFile(dir.file("trusted-ip.txt"), "");
  testsupport::writeFile(dir.file("trusted-dns.txt"), "");
  testsupport::writeFile(dir.file("auth.log"), "");
  testsupport::writeFile(dir.file("config.xml"),
                         "<config><logmonitor><logfilerule><name>ssh</name><logpath>" +
                             dir.file("auth.log") +
                             "</logpath><error>Failed</error><timesmax>1</timesmax>"
                             "<interval>1</interval><enable>true</enable></logfilerule>"
                             "</logmonitor></config>");
  Daemon d(dir);
  // By this line the database has been loaded; the unlink below relies on ipdb.csv being there.
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return logHas(dir, "INFO |Load database with 0 records"); }));
  // A directory takes the file's place, and renaming a file over a directory fails with "is a
  // directory", the reason expected in the Fatal line below.
  ASSERT_EQ(unlink(dir.file("ipdb.csv").c_str()), 0);
  ASSERT_EQ(mkdir(dir.file("ipdb.csv").c_str(), 0755), 0);  // nothing can be renamed over it
  // The rule skips what its file held when it opened it: write until it
  // counts (a sanitizer's daemon on a loaded machine may take a while).
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        // Runs on each poll, about every 2 ms, so lines keep coming until one falls after the
        // point from which the rule reads.
        testsupport::appendFile(dir.file("auth.log"), "Failed login from 203.0.113.9\n");
        // Reaps the daemon here instead of in Daemon::wait, so d.status holds the raw wait status
        // and has to be decoded below.
        return waitpid(d.pid, &d.status, WNOHANG) == d.pid;
      },
      std::chrono::seconds(90)))
      << testsupport::readFile(dir.file("log"));
  // Already reaped, so the destructor must not wait for it again.
  d.pid = -1;
  EXPECT_TRUE(WIFEXITED(d.status) && WEXITSTATUS(d.status) == 1) << d.status;
  const std::vector<std::string> lines = logOf(dir);
  // The one Fatal line; the rule may still log a line while the process ends.
  std::vector<std::string> fatal;
  // Picks out the FATAL lines instead of testing the last line, since the comparison then proves
  // both the text and that there is just one.
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(fatal),
               [](const std::string& l) { return l.rfind("FATAL|", 0) == 0; });
  EXPECT_EQ(fatal, std::vector<std::string>{"FATAL|Last error rename " + dir.file("ipdb.csv") +
                                            ": is a directory"});
  // Removes whatever the blocker put into the chain before its save failed, since rules stay when
  // the daemon ends.
  removeChain();
}
