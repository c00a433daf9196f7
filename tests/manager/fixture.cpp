/*
 * Builds the surroundings a manager test runs in and reads back what the code under test did to
 * them. SetUp writes shell scripts in place of the iptables programs and points the runtime's
 * hooks at the fixture's own clock, host map and tools. The scripts and the tests talk only
 * through files in the temporary directory: rc_ and hang_ files steer a run, and calls files
 * record it. RealFirewall swaps the scripts for the real programs and so runs only in a private
 * network namespace.
 */
#include "manager/fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace managertest {

using testsupport::readFile;
using testsupport::splitLines;
using testsupport::writeFile;

// A normal return of fn gives 0 whatever it checked, so fn must call _exit itself to report
// another status.
int inChild(const std::function<void()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    // _exit skips exit handlers and static destructors, which belong to the parent's test run.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Compares the namespace links of this process and process 1. When the link of process 1 can't be
// read, the namespace counts as private.
bool privateNetworkNamespace() {
  // readlink adds no terminator; the zero fill and the size less one provide it.
  char self[64] = {}, init[64] = {};
  ssize_t a = readlink("/proc/self/ns/net", self, sizeof self - 1);
  ssize_t b = readlink("/proc/1/ns/net", init, sizeof init - 1);
  return a > 0 && (b <= 0 || std::string(self) != std::string(init));
}

void ManagerTest::SetUp() {
  logging::openLog(logger, dir.file("log"), 5);
  db = dir.file("ipdb.csv");

  // The IPv4 programs record in "calls" and look for "rc_" and "hang_"
  // files, the IPv6 ones in "calls6" and "rc6_" and "hang6_" files.
  const std::string d = dir.path;
  // A run's arguments become its file key with blanks and slashes turned into underscores: "-D
  // INPUT -j ULVO" looks for rc_-D_INPUT_-j_ULVO. The call is recorded before either file is
  // looked for, so failing and hanging runs show up too. exec puts sleep in the shell's place, so
  // a kill of the program ends the sleep itself.
  for (const std::string f : {"", "6"}) {
    // Appends its arguments to "calls"; hangs when hang_<arguments> exists,
    // else exits with the status found in rc_<arguments>, else 0.
    writeFile(dir.file("ip" + f + "tables"),
              "#!/bin/sh\nd='" + d + "'\nprintf '%s\\n' \"$*\" >> \"$d/calls" + f +
                  "\"\nkey=$(printf '%s' \"$*\" | tr ' /' '__')\n[ -f \"$d/hang" + f +
                  "_$key\" ] && exec sleep 60\n[ -f \"$d/rc" + f +
                  "_$key\" ] && exit \"$(cat \"$d/rc" + f + "_$key\")\"\nexit 0\n");
    chmod(dir.file("ip" + f + "tables").c_str(), 0755);

    // Appends "restore" with its arguments, then its standard input line by
    // line, to "calls"; hangs when hang_restore exists, else exits with the
    // status found in rc_restore, else 0.
    writeFile(dir.file("ip" + f + "tables-restore"),
              "#!/bin/sh\nd='" + d + "'\nprintf 'restore %s\\n' \"$*\" >> \"$d/calls" + f +
                  "\"\ncat >> \"$d/calls" + f + "\"\n[ -f \"$d/hang" + f +
                  "_restore\" ] && exec sleep 60\n[ -f \"$d/rc" + f +
                  "_restore\" ] && exit \"$(cat \"$d/rc" + f + "_restore\")\"\nexit 0\n");
    chmod(dir.file("ip" + f + "tables-restore").c_str(), 0755);
  }
  tools.iptables = {dir.file("iptables"), dir.file("iptables-restore")};
  tools.ip6tables = {dir.file("ip6tables"), dir.file("ip6tables-restore")};
  // Reads tools when called, so a test may change them after SetUp.
  rt.setUpFirewall = [this](firewall::Mode mode, const logging::Logger& l) {
    return firewall::setUp(mode, l, tools);
  };

  // Reads log and database before taking the lock, which then covers the map alone. emplace
  // ignores a repeated call, keeping the first snapshot.
  fw->onCall = [this](const std::string& call) {
    AtCall now{logLines(), readFile(db)};
    std::lock_guard<std::mutex> hold(atMu);
    atCalls.emplace(call, std::move(now));
  };

  // Counts addresses missing from hosts as well; those get a default HostName.
  rt.resolve = [this](const std::string& ip) {
    ++lookups;
    auto it = hosts.find(ip);
    return it == hosts.end() ? manager::HostName{} : it->second;
  };
  rt.now = [this] { return clock.load(); };
}

void ManagerTest::TearDown() {
  // Descriptors 0 to 2 are the standard streams and stay open.
  if (logger.fd > 2) close(logger.fd);
}

// The clock, hosts and lookups keep their values across cases.
void ManagerTest::fresh(int64_t level) {
  b.table.clear();
  fw->clear();
  atCalls.clear();
  for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    std::string name = entry.path().filename();
    // Only the scripts survive; removing the rest also drops the rc_, hang_ and calls files.
    if (name != "iptables" && name != "iptables-restore" && name != "ip6tables" &&
        name != "ip6tables-restore")
      std::filesystem::remove(entry.path());
  }
  // The log was just unlinked, so the old descriptor would write to a file no one can read by
  // name.
  if (logger.fd > 2) close(logger.fd);
  logging::openLog(logger, dir.file("log"), level);
}

manager::Blocker& ManagerTest::blocker() { return blocker(rt); }

// Each call sets b.rt anew from r, so changes made directly to b.rt last only until the next call;
// the table stays.
manager::Blocker& ManagerTest::blocker(const manager::Runtime& r) {
  b.dataFile = db;
  b.logger = &logger;
  b.rt = manager::withDefaults(r);
  // Asks r, since b.rt has already been through withDefaults.
  if (!r.firewall) b.rt.firewall = fw;
  return b;
}

// Replaces the trust patterns on every call; leaving them out clears those set earlier.
std::string ManagerTest::handle(const std::string& ip, const std::string& rule,
                                const manager::TrustPatterns& patterns) {
  blocker().trust = patterns;
  return manager::handleReport(b, common::Report{ip, rule}).error();
}

Lines ManagerTest::logLines() { return testsupport::unstampLines(readFile(dir.file("log"))); }

Lines ManagerTest::takeLog() {
  Lines lines = logLines();
  // Truncates instead of deleting, so the logger's open descriptor still refers to this file.
  truncate(dir.file("log").c_str(), 0);
  return lines;
}

ManagerTest::AtCall ManagerTest::at(const std::string& call) {
  std::lock_guard<std::mutex> hold(atMu);
  auto it = atCalls.find(call);
  return it == atCalls.end() ? AtCall{} : it->second;
}

Lines ManagerTest::calls() { return splitLines(readFile(dir.file("calls"))); }
Lines ManagerTest::calls6() { return splitLines(readFile(dir.file("calls6"))); }

// Skips from a "restore " line through its COMMIT. A restore input without COMMIT would hide the
// commands after it.
Lines ManagerTest::singleCommands(bool ipv6) {
  Lines singles;
  bool inRestore = false;
  for (const std::string& line : ipv6 ? calls6() : calls()) {
    if (line.rfind("restore ", 0) == 0)
      inRestore = true;
    else if (inRestore && line == "COMMIT")
      inRestore = false;
    else if (!inRestore)
      singles.push_back(line);
  }
  return singles;
}

void ManagerTest::failCommand(std::string args, int status, bool ipv6) {
  std::replace(args.begin(), args.end(), ' ', '_');
  std::replace(args.begin(), args.end(), '/', '_');
  writeFile(dir.file((ipv6 ? "rc6_" : "rc_") + args), std::to_string(status));
}

// The scripts test for this file before the rc_ one, so a hang wins over a set status.
void ManagerTest::hangCommand(std::string args) {
  std::replace(args.begin(), args.end(), ' ', '_');
  std::replace(args.begin(), args.end(), '/', '_');
  writeFile(dir.file("hang_" + args), "");
}

// Removes the status file only; a hang_ file stays until fresh.
void ManagerTest::clearFailure(std::string args, bool ipv6) {
  std::replace(args.begin(), args.end(), ' ', '_');
  std::replace(args.begin(), args.end(), '/', '_');
  unlink(dir.file((ipv6 ? "rc6_" : "rc_") + args).c_str());
}

manager::Table::value_type ManagerTest::record(const std::string& ip, int64_t lastts,
                                               int64_t counter, bool blocked,
                                               const std::string& hostname) {
  return {ip, manager::makeRecord("2023-01-01T00:00:00Z", "2023-01-02T00:00:00Z", lastts, counter,
                                  blocked, "\"old\"", hostname)};
}

std::optional<manager::IPRecord> ManagerTest::find(const std::string& ip) {
  auto it = b.table.find(ip);
  if (it == b.table.end()) return std::nullopt;
  return it->second;
}

// An empty text leaves that pattern at its default.
manager::TrustPatterns ManagerTest::trust(const std::string& dnsText, const std::string& ipText) {
  manager::TrustPatterns t;
  if (!dnsText.empty()) t.dns = common::compilePattern(dnsText).value();
  if (!ipText.empty()) t.ip = common::compilePattern(ipText).value();
  return t;
}

std::string ManagerTest::saveLine(const std::string& requestor, size_t count) {
  return "DEBUG|" + requestor + " save in \"" + db + "\" " + std::to_string(count) + " records";
}

void RealFirewall::SetUp() {
  if (!privateNetworkNamespace()) GTEST_SKIP() << "run through tests/netns-run";
  ManagerTest::SetUp();
}

void RealFirewall::TearDown() {
  // TearDown runs even after a skipped SetUp, so it repeats the check to leave the host's firewall
  // alone.
  if (!privateNetworkNamespace()) return;
  for (auto* program : {&iptables, &ip6tables}) {
    // -D removes one matching rule per run, so two jumps take three runs, the last one failing.
    // Jumps and rules must go first, because -X refuses a chain that is referenced or not empty.
    while (program({"-D", "INPUT", "-j", "ULVO"}).status == 0) {
    }
    program({"-F", "ULVO"});
    program({"-X", "ULVO"});
  }
  ManagerTest::TearDown();
}

testsupport::RunResult iptables(const std::vector<std::string>& args) {
  return testsupport::run("/sbin/iptables", args);
}

testsupport::RunResult ip6tables(const std::vector<std::string>& args) {
  return testsupport::run("/sbin/ip6tables", args);
}

Lines chainRules() { return splitLines(iptables({"-S", "ULVO"}).out); }
Lines chainRules6() { return splitLines(ip6tables({"-S", "ULVO"}).out); }

}  // namespace managertest
