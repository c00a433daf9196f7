// What a real OpenSSH server logs for failed logins, captured here from a
// real sshd and ssh: the lines the example rules are made from. sshd runs
// in this test's network namespace and a mount namespace of its own, with a
// throwaway host key, an extra user "alice" in private copies of passwd and
// shadow, and /dev/log a socket of this test; the system's sshd, its
// configuration and its log are never touched.
//
// The captured lines must have the shape of tests/monitor/data/sshd-9.2.log
// (times, process ids and ports aside), and the example rules must count
// each failed attempt in them once. ULVO_SSHD_FIXTURE=FILE writes the
// capture to FILE, to renew the fixture after an OpenSSH upgrade.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "monitor/logmonitor.h"
#include "support/support.h"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;
using Lines = std::vector<std::string>;

constexpr const char* kPort = "2222";

// Receives datagrams on a socket until want() holds for what came, or the
// deadline passes; with no time given, takes only what is queued.
template <typename Want>
void receive(int fd, Lines& got, int seconds, Want want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[8192];
  while (!want(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) {
      if (left.count() <= 0) return;
      continue;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    std::string d(buf, static_cast<size_t>(n));
    while (!d.empty() && (d.back() == '\n' || d.back() == '\0')) d.pop_back();
    got.push_back(d);
  }
}

// Whether a process has children left.
bool hasChildren(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string stat = testsupport::readFile(entry.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: " S PPID ..."
    if (std::atoi(stat.c_str() + close + 4) == parent) return true;
  }
  return false;
}

// "<38>Dec 16 07:55:25 sshd[9411]: text" as rsyslog writes it to auth.log:
// "Dec 16 07:55:25 web1 sshd[9411]: text".
std::string authLogLine(const std::string& datagram) {
  size_t start = datagram.find('>') + 1;
  return datagram.substr(start, 15) + " web1" + datagram.substr(start + 15);
}

// A line with its time, process id and port replaced by placeholders.
std::string shape(std::string line) {
  RE2::GlobalReplace(&line, R"(^\w{3} [ \d]\d \d\d:\d\d:\d\d )", "TIME ");
  RE2::GlobalReplace(&line, R"(sshd\[\d+\])", "sshd[PID]");
  RE2::GlobalReplace(&line, R"(port \d+)", "port PORT");
  return line;
}

// The lines of each connection, told apart by sshd's process id, in the
// order of their first line; the listener's own lines are left out.
std::vector<Lines> connections(const Lines& authLog) {
  std::vector<std::string> order;
  std::map<std::string, Lines> byPid;
  for (const std::string& l : authLog) {
    std::string pid;
    if (!RE2::PartialMatch(l, R"(sshd\[(\d+)\])", &pid)) continue;
    if (l.find("Server listening") != std::string::npos ||
        l.find("Received signal") != std::string::npos)
      continue;
    if (!byPid.count(pid)) order.push_back(pid);
    byPid[pid].push_back(l);
  }
  std::vector<Lines> conns;
  for (const std::string& pid : order) conns.push_back(byPid[pid]);
  return conns;
}

// Each connection's lines as shapes, in a fixed order: clients run at once
// here, so connections may come in any order.
std::vector<Lines> shapes(const Lines& authLog) {
  std::vector<Lines> s;
  for (const Lines& c : connections(authLog)) {
    Lines shaped;
    for (const std::string& l : c) shaped.push_back(shape(l));
    s.push_back(shaped);
  }
  std::sort(s.begin(), s.end());
  return s;
}

// The address counts of an example rule over the lines.
std::map<std::string, int64_t> count(const conf::LogfileRule& rule, const Lines& lines,
                                     const logging::Logger& logger) {
  monitor::LinePatterns pats = monitor::compilePatterns(rule);
  monitor::CountTable counts;
  for (const std::string& l : lines) monitor::countLine(l, pats, counts, logger);
  return {counts.begin(), counts.end()};
}

// In the forked child: a mount namespace with sshd's needs, then sshd.
[[noreturn]] void runSshd(const std::string& dir) {
  setpgid(0, 0);
  auto must = [](bool ok, const char* what) {
    if (!ok) {
      perror(what);
      _exit(126);
    }
  };
  must(unshare(CLONE_NEWNS) == 0, "unshare");
  must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "mount private");
  // sshd wants /run/sshd for privilege separation.
  must(mount("tmpfs", "/run", "tmpfs", 0, "mode=755") == 0, "mount /run");
  must(mkdir("/run/sshd", 0755) == 0, "mkdir /run/sshd");
  must(mount((dir + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0,
       "bind passwd");
  must(mount((dir + "/shadow").c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) == 0,
       "bind shadow");
  // A /dev of its own whose log is this test's socket; the devices sshd
  // uses are the real ones.
  const std::string dev = dir + "/dev";
  must(mount("tmpfs", dev.c_str(), "tmpfs", 0, "mode=755") == 0, "mount dev");
  for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string target = dev + "/" + node;
    close(open(target.c_str(), O_CREAT | O_WRONLY, 0666));
    must(mount((std::string("/dev/") + node).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) ==
             0,
         node);
  }
  close(open((dev + "/log").c_str(), O_CREAT | O_WRONLY, 0666));
  must(mount((dir + "/log").c_str(), (dev + "/log").c_str(), nullptr, MS_BIND, nullptr) == 0,
       "bind log");
  must(mount(dev.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0, "bind /dev");
  testsupport::execProgram("/usr/sbin/sshd", {"-D", "-f", dir + "/sshd_config"});
}

TEST(Sshd, FailedLoginsAreCountedOncePerAttempt) {
  ASSERT_EQ(access("/usr/sbin/sshd", X_OK), 0) << "openssh-server is not installed";
  ASSERT_EQ(access("/usr/bin/ssh", X_OK), 0) << "openssh-client is not installed";
  TempDir d;
  testsupport::RunResult key = testsupport::run(
      "/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", d.file("hostkey")});
  ASSERT_EQ(key.status, 0) << key.err;
  writeFile(d.file("sshd_config"),
            std::string("Port ") + kPort + "\nListenAddress 127.0.0.1\nHostKey " +
                d.file("hostkey") +
                "\nPidFile none\nUsePAM yes\nKbdInteractiveAuthentication no\n");
  // alice's password is "right-password".
  writeFile(d.file("passwd"), testsupport::readFile("/etc/passwd") +
                                  "alice:x:1500:1500:Alice:/nonexistent:/bin/sh\n");
  writeFile(d.file("shadow"),
            testsupport::readFile("/etc/shadow") +
                "alice:$6$abcdefgh$A/SJLIPfLNNLVwEmXUzyjgCdGbrUNtUla8salhgcomRtw4QgVML5NxOfTycYNIjJ"
                "IZtdseV3MQgmwU0L6B40j.:19000:0:99999:7:::\n");
  chmod(d.file("shadow").c_str(), 0640);
  writeFile(d.file("askpass"), "#!/bin/sh\necho wrong-password\n");
  chmod(d.file("askpass").c_str(), 0755);
  ASSERT_EQ(mkdir(d.file("dev").c_str(), 0755), 0);

  int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", d.file("log").c_str());
  ASSERT_EQ(bind(log, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  pid_t sshd = fork();
  if (sshd == 0) runSshd(d.path);
  struct Stop {  // the listener and its connections go, however the test ends
    pid_t pid;
    ~Stop() {
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{sshd};
  Lines datagrams;
  receive(log, datagrams, 10, [](const Lines& got) { return !got.empty(); });
  ASSERT_FALSE(datagrams.empty()) << "sshd did not start";
  ASSERT_NE(datagrams[0].find("Server listening on 127.0.0.1 port 2222"), std::string::npos)
      << datagrams[0];

  // One connection each, all at once: a known user mistyping the password
  // twice, an unknown user trying two passwords, and an unknown user
  // trying no password at all.
  setenv("SSH_ASKPASS", d.file("askpass").c_str(), 1);
  setenv("SSH_ASKPASS_REQUIRE", "force", 1);
  auto client = [&d](const std::string& user, const std::string& method,
                     const std::string& prompts) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      int err = open(d.file(user + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err, 2);
      testsupport::execProgram("/usr/bin/ssh", {"-F",
                                                "/dev/null",
                                                "-p",
                                                kPort,
                                                "-o",
                                                "PreferredAuthentications=" + method,
                                                "-o",
                                                "NumberOfPasswordPrompts=" + prompts,
                                                "-o",
                                                "StrictHostKeyChecking=no",
                                                "-o",
                                                "UserKnownHostsFile=/dev/null",
                                                "-o",
                                                "GlobalKnownHostsFile=/dev/null",
                                                "-o",
                                                "IdentityAgent=none",
                                                "-o",
                                                "IdentityFile=/dev/null",
                                                "-o",
                                                "LogLevel=ERROR",
                                                user + "@127.0.0.1",
                                                "true"});
    }
    return pid;
  };
  std::vector<pid_t> clients = {client("alice", "password", "2"), client("bob", "password", "2"),
                                client("carol", "publickey", "1")};
  auto clientDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (pid_t c : clients) {
    while (waitpid(c, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > clientDeadline) kill(c, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  for (const char* user : {"alice", "bob", "carol"}) {
    std::string err = testsupport::readFile(d.file(std::string(user) + ".err"));
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << user << ": " << err;
  }
  // A connection's last lines come from its process as it ends: wait for
  // the listener to have no connection left, then take what is queued.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (hasChildren(sshd) && std::chrono::steady_clock::now() < deadline) {
    receive(log, datagrams, 0, [](const Lines&) { return false; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(hasChildren(sshd));
  receive(log, datagrams, 0, [](const Lines&) { return false; });
  close(log);

  Lines authLog;
  for (const std::string& dg : datagrams) authLog.push_back(authLogLine(dg));
  if (const char* out = std::getenv("ULVO_SSHD_FIXTURE")) {
    std::string text;
    for (const Lines& c : connections(authLog)) {
      for (const std::string& l : c) text += l + "\n";
    }
    writeFile(out, text);
  }
  const Lines fixture = testsupport::splitLines(
      testsupport::readFile(testsupport::sourceDir() + "/tests/monitor/data/sshd-9.2.log"));
  EXPECT_EQ(shapes(authLog), shapes(fixture));

  // Each connection counted on its own: the known user's two passwords
  // twice, each unknown user once.
  logging::Logger logger;
  logging::openLog(logger, d.file("ulvo.log"), 4);
  conf::Loaded loaded = conf::load(testsupport::sourceDir() + "/examples");
  ASSERT_TRUE(loaded.config.ok()) << loaded.config.error();
  const conf::Config& config = loaded.config.value();
  const conf::LogfileRule *fileRule = nullptr, *journalRule = nullptr;
  for (const auto& r : config.LogMonitor) {
    if (r.Name == "OpenSSH failed login") fileRule = &r;
    if (r.Name == "OpenSSH failed login (journal)") journalRule = &r;
  }
  ASSERT_NE(fileRule, nullptr);
  ASSERT_NE(journalRule, nullptr);
  std::map<std::string, int64_t> byFile, byJournal;
  for (const Lines& c : connections(authLog)) {
    std::string user;
    Lines messages;  // the MESSAGE the journal keeps of each line
    for (const std::string& l : c) {
      RE2::PartialMatch(l, R"((?:user |for )(alice|bob|carol) )", &user);
      messages.push_back(l.substr(l.find("]: ") + 3));
    }
    byFile[user] = count(*fileRule, c, logger)["127.0.0.1"];
    byJournal[user] = count(*journalRule, messages, logger)["127.0.0.1"];
  }
  const std::map<std::string, int64_t> expected{{"alice", 2}, {"bob", 1}, {"carol", 1}};
  EXPECT_EQ(byFile, expected);
  EXPECT_EQ(byJournal, expected);
}

}  // namespace
