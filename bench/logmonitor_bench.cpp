// Log-monitor counting pass over a generated OpenSSH auth log, against
// `grep -cE` with the same pattern on the same file in the same run.
//
// The file: 1,000,000 lines from a fixed-seed generator, a brute-force heavy
// mix of failed passwords, invalid users, PAM noise, disconnects and the odd
// accepted key, from about 20,000 addresses. The rule: error pattern
// "Failed password for .* from", default IP pattern, empty exclude, counted by
// the real countPass through a LineReader at log level 4 (no Debug lines);
// then the same pass with its decision, per pass and over findtime.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/queue.h"
#include "conf/conf.h"
#include "monitor/logmonitor.h"
#include "monitor/readers.h"
#include "monitor/window.h"

extern char** environ;

namespace {

constexpr int kLines = 1'000'000;
constexpr int kAddresses = 20'000;
const char* const kErrorPattern = "Failed password for .* from";

std::string gLogPath;   // the generated file
int64_t gExpected = 0;  // lines the error pattern selects, all with an address

// splitmix64: small, fast and the same on every machine.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Writes the log; gives the number of lines `grep -cE kErrorPattern` counts.
int64_t generateLog(const std::string& path) {
  Rng rng{20240501};
  std::vector<std::string> addrs;
  for (int i = 0; i < kAddresses; ++i) {
    uint32_t a;
    do a = static_cast<uint32_t>(rng.next());
    while ((a >> 24) == 0 || (a >> 24) >= 224 || (a >> 24) == 127);
    addrs.push_back(dotted(a));
  }
  // A few busy attackers make most of the noise, the rest show up now and then.
  auto addr = [&]() -> const std::string& {
    return rng.below(10) < 7 ? addrs[rng.below(500)] : addrs[rng.below(kAddresses)];
  };
  const char* users[] = {"admin", "test", "user",    "oracle", "ubuntu", "postgres", "guest",
                         "ftp",   "pi",   "support", "git",    "deploy", "mysql",    "a"};
  auto user = [&] { return std::string(users[rng.below(sizeof users / sizeof *users)]); };
  auto port = [&] { return std::to_string(1024 + rng.below(64000)); };
  const char* months[] = {"Mar", "Apr"};

  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  int64_t selected = 0;
  int64_t second = 0;
  std::string line;
  for (int i = 0; i < kLines; ++i) {
    second += rng.below(3);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp,
                  "%s %2d %02d:%02d:%02d web1 sshd[%u]: ", months[(second / 86400 / 30) % 2],
                  static_cast<int>(1 + second / 86400 % 30), static_cast<int>(second / 3600 % 24),
                  static_cast<int>(second / 60 % 60), static_cast<int>(second % 60),
                  1000 + rng.below(60000));
    line = stamp;
    uint32_t kind = rng.below(100);
    if (kind < 22) {
      line += "Failed password for root from " + addr() + " port " + port() + " ssh2";
      ++selected;
    } else if (kind < 34) {
      line += "Failed password for invalid user " + user() + " from " + addr() + " port " + port() +
              " ssh2";
      ++selected;
    } else if (kind < 46) {
      line += "Invalid user " + user() + " from " + addr() + " port " + port();
    } else if (kind < 54) {
      line +=
          "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
          "rhost=" +
          addr() + "  user=root";
    } else if (kind < 58) {
      line += "pam_unix(sshd:auth): check pass; user unknown";
    } else if (kind < 64) {
      line += "Connection closed by authenticating user root " + addr() + " port " + port() +
              " [preauth]";
    } else if (kind < 69) {
      line += "Connection closed by " + addr() + " port " + port() + " [preauth]";
    } else if (kind < 74) {
      line +=
          "Disconnected from authenticating user root " + addr() + " port " + port() + " [preauth]";
    } else if (kind < 80) {
      line += "Received disconnect from " + addr() + " port " + port() + ":11: Bye Bye [preauth]";
    } else if (kind < 84) {
      line += "Disconnected from invalid user " + user() + " " + addr() + " port " + port() +
              " [preauth]";
    } else if (kind < 86) {
      line += "Accepted publickey for deploy from " + addr() + " port " + port() +
              " ssh2: ED25519 SHA256:3kPqCv0nT9s1vYb2xw8mZr5uLh7dFgJe4aNoQiWcKyE";
    } else if (kind < 88) {
      line += "pam_unix(sshd:session): session opened for user deploy(uid=1000) by (uid=0)";
    } else if (kind < 90) {
      line += "pam_unix(sshd:session): session closed for user deploy";
    } else if (kind < 92) {
      line += "message repeated 2 times: [ Failed password for root from " + addr() + " port " +
              port() + " ssh2]";
      ++selected;
    } else if (kind < 93) {  // the user name is an address too: the leftmost one is counted
      line += "Failed password for invalid user " + addr() + " from " + addr() + " port " + port() +
              " ssh2";
      ++selected;
    } else if (kind < 94) {
      line += "error: maximum authentication attempts exceeded for root from " + addr() + " port " +
              port() + " ssh2 [preauth]";
    } else if (kind < 95) {
      line += "PAM 2 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= rhost=" +
              addr() + "  user=root";
    } else if (kind < 96) {
      line += "Did not receive identification string from " + addr() + " port " + port();
    } else if (kind < 97) {
      const std::string& a = addr();
      line += "reverse mapping checking getaddrinfo for host-" + a + ".example.net [" + a +
              "] failed - POSSIBLE BREAK-IN ATTEMPT!";
    } else if (kind < 98) {
      line += "Failed publickey for git from " + addr() + " port " + port() +
              " ssh2: RSA SHA256:Zt1b9QhL0fPq2kX7mN4cV8rJ3sWy6uA5eD0gHiKoTlM";
    } else if (kind < 99) {
      line += "Unable to negotiate with " + addr() + " port " + port() +
              ": no matching key exchange method found. Their offer: diffie-hellman-group1-sha1";
    } else {
      line += "Server listening on 0.0.0.0 port 22.";
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  if (std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return selected;
}

monitor::LinePatterns benchPatterns() {
  conf::LogfileRule rule{"ssh", gLogPath, kErrorPattern, "", conf::kDefaultIPPattern, 5, 60, true};
  return monitor::compilePatterns(rule);
}

int64_t total(const monitor::CountTable& counts) {
  int64_t n = 0;
  for (const auto& [ip, c] : counts) n += c;
  return n;
}

// The monitor's counting pass, as it runs: countPass over a fresh reader.
void BM_LogMonitorCountPass(benchmark::State& state) {
  monitor::LinePatterns pats = benchPatterns();
  logging::Logger logger;  // level 4: the pass writes nothing
  int fd = ::open(gLogPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer;
  int64_t counted = 0;
  for (auto _ : state) {
    monitor::FileLines reader(fd, 0, buffer);
    monitor::CountTable counts = monitor::countPass(reader, pats, logger);
    counted = total(counts);
    benchmark::DoNotOptimize(counts);
  }
  ::close(fd);
  if (counted != gExpected) state.SkipWithError("counting pass disagrees with the generator");
  state.SetItemsProcessed(state.iterations() * kLines);
}

// A rule shaped as the filter library writes them: an optional syslog
// head anchored at the line's start, so its matches begin with no literal
// and the pass finds its lines by an atom of RE2's prefilter. Held against
// the plain per-line match of the same rule.
void BM_LibraryRuleCountPass(benchmark::State& state) {
  const conf::LogfileRule rule{
      "ssh",
      gLogPath,
      R"(^(?:(?:[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d|\d{4}-\d\d-\d\dT\S+) )"
      R"(\S+ sshd(?:-session)?\[\d+\]: )?Failed password for .* from )",
      "",
      conf::kDefaultIPPattern,
      5,
      60,
      true};
  const monitor::LinePatterns pats = monitor::compilePatterns(rule);
  logging::Logger logger;
  int fd = ::open(gLogPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer;
  int64_t plain = 0;
  {
    monitor::FileLines reader(fd, 0, buffer);
    monitor::CountTable counts;
    std::string_view line;
    while (reader.next(line)) monitor::countLine(line, pats, counts, logger);
    plain = total(counts);
  }
  int64_t counted = 0;
  for (auto _ : state) {
    monitor::FileLines reader(fd, 0, buffer);
    monitor::CountTable counts = monitor::countPass(reader, pats, logger);
    counted = total(counts);
    benchmark::DoNotOptimize(counts);
  }
  ::close(fd);
  if (counted != plain || plain == 0) state.SkipWithError("counting pass disagrees with countLine");
  state.SetItemsProcessed(state.iterations() * kLines);
}

// The same with every line through countLine: the plain per-line match,
// without the pass's shortcuts. For comparison only.
void BM_LogMonitorPlainPerLine(benchmark::State& state) {
  monitor::LinePatterns pats = benchPatterns();
  logging::Logger logger;
  int fd = ::open(gLogPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer;
  int64_t counted = 0;
  for (auto _ : state) {
    monitor::FileLines reader(fd, 0, buffer);
    monitor::CountTable counts;
    std::string_view line;
    while (reader.next(line)) monitor::countLine(line, pats, counts, logger);
    counted = total(counts);
    benchmark::DoNotOptimize(counts);
  }
  ::close(fd);
  if (counted != gExpected) state.SkipWithError("per-line count disagrees with the generator");
  state.SetItemsProcessed(state.iterations() * kLines);
}

// A whole pass of a rule as the monitor runs it: the counting pass, then
// the decision. Without findtime each pass is judged alone (evaluate); with
// findtime 600 s the pass goes into the rule's window, passes 5 s apart, so
// the window holds the counts of every earlier iteration (120 passes' worth
// once full). timesmax 10: the busy addresses are queued in every pass, the
// others only over several passes with findtime. The queue is emptied after
// each pass, as the blocker would.
constexpr int64_t kTimesMax = 10;
constexpr int64_t kInterval = 5;
constexpr int64_t kFindTime = 600;

void drain(common::ReportQueue& queue) {
  while (queue.size() > 0) queue.take();
}

void BM_LogMonitorPass(benchmark::State& state) {
  monitor::LinePatterns pats = benchPatterns();
  logging::Logger logger;
  common::ReportQueue queue(1 << 20);
  int fd = ::open(gLogPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer;
  for (auto _ : state) {
    monitor::FileLines reader(fd, 0, buffer);
    monitor::CountTable counts = monitor::countPass(reader, pats, logger);
    monitor::evaluate(counts, kTimesMax, "ssh", common::Origin::logfile, queue, logger);
    drain(queue);
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_LogMonitorPassFindTime(benchmark::State& state) {
  monitor::LinePatterns pats = benchPatterns();
  logging::Logger logger;
  common::ReportQueue queue(1 << 20);
  monitor::FindWindow window(kFindTime, kTimesMax);
  int fd = ::open(gLogPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer;
  int64_t now = 0;
  size_t tracked = 0;
  for (auto _ : state) {
    monitor::FileLines reader(fd, 0, buffer);
    monitor::CountTable counts = monitor::countPass(reader, pats, logger);
    window.evaluate(counts, now += kInterval, "ssh", common::Origin::logfile, queue, logger);
    drain(queue);
    tracked = window.size();
  }
  ::close(fd);
  state.counters["tracked"] = static_cast<double>(tracked);
  state.SetItemsProcessed(state.iterations() * kLines);
}

// The per-pass decision alone, on the counts of one pass of the file.
void BM_EvaluatePass(benchmark::State& state) {
  monitor::LinePatterns pats = benchPatterns();
  logging::Logger logger;
  int fd = ::open(gLogPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer;
  monitor::FileLines reader(fd, 0, buffer);
  const monitor::CountTable counts = monitor::countPass(reader, pats, logger);
  ::close(fd);
  common::ReportQueue queue(1 << 20);
  for (auto _ : state) {
    monitor::evaluate(counts, kTimesMax, "ssh", common::Origin::logfile, queue, logger);
    drain(queue);
  }
}

// The window's share alone: the decision over findtime for the counts of
// one pass of the file (20,000 addresses), passes 5 s apart.
void BM_FindWindowEvaluate(benchmark::State& state) {
  monitor::LinePatterns pats = benchPatterns();
  logging::Logger logger;
  int fd = ::open(gLogPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer;
  monitor::FileLines reader(fd, 0, buffer);
  const monitor::CountTable counts = monitor::countPass(reader, pats, logger);
  ::close(fd);
  common::ReportQueue queue(1 << 20);
  monitor::FindWindow window(kFindTime, kTimesMax);
  int64_t now = 0;
  for (auto _ : state) {
    window.evaluate(counts, now += kInterval, "ssh", common::Origin::logfile, queue, logger);
    drain(queue);
  }
  state.counters["addresses"] = static_cast<double>(counts.size());
}

// `grep -cE pattern path` as a child process; its wall time, spawn
// included, and its CPU time (user and system, from wait4) as the counter
// "child_cpu_ms".
void grepCount(benchmark::State& state, const char* pattern, const std::string& path,
               int64_t expected, int lines) {
  int64_t counted = -1;
  double childCpuMs = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const char* argv[] = {"grep", "-cE", pattern, path.c_str(), nullptr};
    pid_t pid;
    int rc = ::posix_spawnp(&pid, "grep", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string text;
    char buf[64];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    struct rusage usage {};
    if (rc != 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) > 1) {
      state.SkipWithError("grep failed");
      break;
    }
    childCpuMs += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    counted = std::atoll(text.c_str());
  }
  if (counted != expected) state.SkipWithError("grep disagrees with the generator");
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["child_cpu_ms"] = childCpuMs / static_cast<double>(state.iterations());
}

void BM_GrepCount(benchmark::State& state) {
  grepCount(state, kErrorPattern, gLogPath, gExpected, kLines);
}

// Ten rules on one mail log: 1,000,000 lines of postfix and dovecot, each
// rule's pattern selecting about one line in fifty, the rest of the lines
// the usual traffic. The rules as a mail server's filter library would
// have them; the first one's error pattern is also grep's reference.
struct MailRule {
  const char* error;
  const char* ip;
};
const MailRule kMailRules[] = {
    {"SASL [A-Z]+ authentication failed", R"(\[(\d{1,3}(?:\.\d{1,3}){3})\]: SASL)"},
    {R"(NOQUEUE: reject: RCPT from \S+: 554 5\.7\.1 .*Relay access denied)",
     R"(RCPT from [-.\w]+\[([^\]]+)\])"},
    {R"(NOQUEUE: reject: RCPT from \S+: 550 5\.1\.1 .*User unknown)",
     R"(RCPT from [-.\w]+\[([^\]]+)\])"},
    {R"(blocked using zen\.spamhaus\.org)", R"(RCPT from [-.\w]+\[([^\]]+)\])"},
    {R"(lost connection after AUTH from )", R"(after AUTH from [-.\w]+\[([^\]]+)\])"},
    {R"(too many errors after \w+ from )", R"(from [-.\w]+\[([^\]]+)\])"},
    {R"(improper command pipelining after \w+ from )", R"(from [-.\w]+\[([^\]]+)\])"},
    {R"(-login: Disconnected.*\(auth failed, \d+ attempts)", R"(rip=(\d{1,3}(?:\.\d{1,3}){3}))"},
    {R"(dovecot: auth: passwd-file\(\S+\): unknown user)", R"(,(\d{1,3}(?:\.\d{1,3}){3})[,)])"},
    {R"(postscreen\[\d+\]: PREGREET \d+ after)", R"(\[(\d{1,3}(?:\.\d{1,3}){3})\]:\d+)"},
};
constexpr size_t kMailRuleCount = sizeof kMailRules / sizeof *kMailRules;
std::string gMailPath;
int64_t gMailExpected = 0;  // lines of the first rule

// Writes the mail log; gives the lines of the first rule.
int64_t generateMailLog(const std::string& path) {
  Rng rng{20270102};
  std::vector<std::string> addrs;
  for (int i = 0; i < kAddresses; ++i) {
    uint32_t a;
    do a = static_cast<uint32_t>(rng.next());
    while ((a >> 24) == 0 || (a >> 24) >= 224 || (a >> 24) == 127);
    addrs.push_back(dotted(a));
  }
  auto addr = [&]() -> const std::string& { return addrs[rng.below(kAddresses)]; };
  auto pid = [&] { return std::to_string(1000 + rng.below(60000)); };
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    std::perror(path.c_str());
    std::exit(1);
  }
  int64_t selected = 0;
  std::string line;
  for (int i = 0; i < kLines; ++i) {
    line = "Jan  2 00:" + std::to_string(10 + i / 60000 % 50) + ":" +
           std::to_string(10 + i / 1000 % 50) + " mx1 ";
    const std::string& a = addr();
    const std::string host = "host-" + std::to_string(rng.below(9999)) + ".example.net[" + a + "]";
    switch (uint32_t kind = rng.below(100);
            kind < 20 ? static_cast<int>(kind / 2) : 10 + static_cast<int>(kind % 8)) {
      case 0:
        line += "postfix/smtpd[" + pid() + "]: warning: " + host +
                ": SASL LOGIN authentication failed: UGFzc3dvcmQ6";
        ++selected;
        break;
      case 1:
        line += "postfix/smtpd[" + pid() + "]: NOQUEUE: reject: RCPT from " + host +
                ": 554 5.7.1 <x@example.org>: Relay access denied; from=<a@b.c> to=<x@example.org> "
                "proto=ESMTP helo=<x>";
        break;
      case 2:
        line += "postfix/smtpd[" + pid() + "]: NOQUEUE: reject: RCPT from " + host +
                ": 550 5.1.1 <nobody@example.com>: Recipient address rejected: User unknown in "
                "local recipient table; from=<a@b.c> to=<nobody@example.com> proto=ESMTP helo=<x>";
        break;
      case 3:
        line += "postfix/smtpd[" + pid() + "]: NOQUEUE: reject: RCPT from " + host +
                ": 554 5.7.1 Service unavailable; Client host [" + a +
                "] blocked using zen.spamhaus.org; from=<a@b.c> to=<u@example.com> proto=ESMTP "
                "helo=<x>";
        break;
      case 4:
        line += "postfix/smtpd[" + pid() + "]: lost connection after AUTH from " + host;
        break;
      case 5:
        line += "postfix/smtpd[" + pid() + "]: too many errors after RCPT from " + host;
        break;
      case 6:
        line += "postfix/smtpd[" + pid() + "]: improper command pipelining after EHLO from " +
                host + ": QUIT\\r\\n";
        break;
      case 7:
        line +=
            "dovecot: imap-login: Disconnected (auth failed, 3 attempts in 12 secs): user=<bob>, "
            "method=PLAIN, rip=" +
            a + ", lip=192.0.2.1, TLS, session=<Zx" + pid() + ">";
        break;
      case 8: line += "dovecot: auth: passwd-file(carol," + a + "): unknown user"; break;
      case 9:
        line += "postfix/postscreen[" + pid() + "]: PREGREET 11 after 0.1 from [" + a +
                "]:" + pid() + ": EHLO x\\r\\n";
        break;
      case 10:
      case 11: line += "postfix/smtpd[" + pid() + "]: connect from " + host; break;
      case 12:
        line += "postfix/smtpd[" + pid() + "]: disconnect from " + host +
                " ehlo=1 mail=1 rcpt=1 data=1 quit=1 commands=5";
        break;
      case 13:
        line += "postfix/cleanup[" + pid() + "]: 4F2A1" + pid() + ": message-id=<" + pid() +
                "@example.com>";
        break;
      case 14:
        line += "postfix/qmgr[" + pid() + "]: 4F2A1" + pid() +
                ": from=<a@example.com>, size=" + pid() + ", nrcpt=1 (queue active)";
        break;
      case 15:
        line += "postfix/smtp[" + pid() + "]: 4F2A1" + pid() +
                ": to=<b@example.org>, relay=mx.example.org[" + a +
                "]:25, delay=0.4, status=sent (250 2.0.0 Ok)";
        break;
      case 16:
        line += "dovecot: imap-login: Login: user=<alice>, method=PLAIN, rip=" + a +
                ", lip=192.0.2.1, mpid=" + pid() + ", TLS";
        break;
      default:
        line +=
            "dovecot: imap(alice)<" + pid() + ">: Logged out in=72 out=1024 deleted=0 expunged=0";
        break;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  if (std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return selected;
}

std::vector<monitor::LinePatterns> mailPatterns() {
  std::vector<monitor::LinePatterns> pats;
  for (const MailRule& r : kMailRules)
    pats.push_back(monitor::compilePatterns({"mail", gMailPath, r.error, "", r.ip, 5, 60, true}));
  return pats;
}

// The ten rules as one reader runs them: one pass, the patterns in one set.
void BM_TenRulesShared(benchmark::State& state) {
  const std::vector<monitor::LinePatterns> pats = mailPatterns();
  std::vector<const monitor::LinePatterns*> rules;
  for (const monitor::LinePatterns& p : pats) rules.push_back(&p);
  const monitor::PatternSet set(rules);
  logging::Logger logger;
  int fd = ::open(gMailPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer;
  int64_t first = 0, rulesCounting = 0;
  for (auto _ : state) {
    monitor::FileLines reader(fd, 0, buffer);
    std::vector<monitor::RulePass> passes = monitor::countShared(reader, rules, set, logger);
    first = total(passes[0].counts);
    rulesCounting = 0;
    for (const monitor::RulePass& p : passes) rulesCounting += !p.counts.empty();
    benchmark::DoNotOptimize(passes);
  }
  ::close(fd);
  if (first != gMailExpected || rulesCounting != static_cast<int64_t>(kMailRuleCount))
    state.SkipWithError("shared pass disagrees with the generator");
  state.SetItemsProcessed(state.iterations() * kLines);
}

// The same ten rules each with its own pass over the file, as ten rules
// with a reader each read it.
void BM_TenRulesApart(benchmark::State& state) {
  const std::vector<monitor::LinePatterns> pats = mailPatterns();
  logging::Logger logger;
  int fd = ::open(gMailPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer;
  int64_t first = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < pats.size(); ++i) {
      monitor::FileLines reader(fd, 0, buffer);
      monitor::CountTable counts = monitor::countPass(reader, pats[i], logger);
      if (i == 0) first = total(counts);
      benchmark::DoNotOptimize(counts);
    }
  }
  ::close(fd);
  if (first != gMailExpected) state.SkipWithError("pass disagrees with the generator");
  state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_GrepMailOne(benchmark::State& state) {
  grepCount(state, kMailRules[0].error, gMailPath, gMailExpected, kLines);
}

// Ten journal rules, one a unit, over 200,000 entries of the ten units
// appended to a journal directory of their own by systemd-journal-remote:
// read through one shared reader (LogReaders: one thread, one sd-journal
// with the ten rules' matches), and apart, each rule with its own thread
// and sd-journal (runLogMonitor). The time is this process's CPU (all its
// threads; the writer is a child) from the first entry written to the last
// one counted.
constexpr int kJournalEntries = 200'000;
constexpr int kJournalRules = 10;
std::string gJournalExport;  // the entries in the journal export format

void writeJournalExport(const std::string& path) {
  Rng rng{7};
  std::string text;
  uint64_t t = 1'700'000'000'000'000ULL;
  for (int i = 0; i < kJournalEntries; ++i, ++t) {
    text += "__REALTIME_TIMESTAMP=" + std::to_string(t) +
            "\n__MONOTONIC_TIMESTAMP=" + std::to_string(t) +
            "\n_BOOT_ID=4f1d5e1b0c0a4e6f9a7b3c2d1e0f1a2b\n";
    text += "MESSAGE=Failed password for root from " + dotted(0x0a000000 + rng.below(kAddresses)) +
            " port 22 ssh2\n";
    text += "_SYSTEMD_UNIT=u" + std::to_string(i % kJournalRules) +
            ".service\nSYSLOG_IDENTIFIER=sshd\nPRIORITY=6\n\n";
  }
  FILE* f = std::fopen(path.c_str(), "w");
  if (f) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

bool appendJournalExport(const std::string& journal, const std::string& exportFile) {
  const std::string out = "--output=" + journal;
  const char* argv[] = {"systemd-journal-remote", out.c_str(), "--split-mode=none",
                        exportFile.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = ::posix_spawn(&pid, "/usr/lib/systemd/systemd-journal-remote", &fa, nullptr,
                         const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

double cpuSeconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int64_t linesIn(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  int64_t n = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f))
    if (std::strstr(line, text.c_str())) ++n;
  std::fclose(f);
  return n;
}

void journalRules(benchmark::State& state, bool shared, bool oneUnit) {
  const std::string top = gJournalExport.substr(0, gJournalExport.rfind('/'));
  int run = 0;
  for (auto _ : state) {
    const std::string dir = top + "/journal" + std::to_string(run++);
    ::mkdir(dir.c_str(), 0755);
    const std::string log = dir + ".log";
    logging::Logger logger;
    logging::openLog(logger, log, 4);
    common::ReportQueue queue(10'000'000);
    std::vector<monitor::RuleHealth> health(kJournalRules);
    std::vector<conf::LogfileRule> rules;
    for (int i = 0; i < kJournalRules; ++i) {
      conf::LogfileRule r{"j" + std::to_string(i),
                          "",
                          "Failed password for .* from",
                          "",
                          conf::kDefaultIPPattern,
                          5,
                          1,
                          true};
      r.Journal =
          oneUnit ? "SYSLOG_IDENTIFIER=sshd" : "_SYSTEMD_UNIT=u" + std::to_string(i) + ".service";
      r.JournalDir = dir;
      rules.push_back(r);
    }
    std::optional<monitor::LogReaders> readers;
    std::vector<std::unique_ptr<common::Stop>> stops;
    std::vector<std::thread> threads;
    if (shared) {
      readers.emplace(queue, logger);
      for (int i = 0; i < kJournalRules; ++i)
        readers->join(rules[i].Name, rules[i], &health[i], monitor::WindowKeep{});
    } else {
      for (int i = 0; i < kJournalRules; ++i) {
        stops.push_back(std::make_unique<common::Stop>());
        threads.emplace_back(
            [&, i] { monitor::runLogMonitor(rules[i], queue, logger, *stops[i], &health[i]); });
      }
    }
    while (linesIn(log, "Open logfile") < kJournalRules)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double before = cpuSeconds();
    if (!appendJournalExport(dir + "/system.journal", gJournalExport)) {
      state.SkipWithError("systemd-journal-remote failed");
      break;
    }
    auto read = [&] {
      int64_t n = 0;
      for (const monitor::RuleHealth& h : health) n += h.linesRead.load();
      return n;
    };
    const int64_t entries = oneUnit ? int64_t{kJournalRules} * kJournalEntries : kJournalEntries;
    while (read() < entries) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.SetIterationTime(cpuSeconds() - before);
    for (auto& s : stops) s->request();
    for (std::thread& t : threads) t.join();
    readers.reset();
    ::close(logger.fd);
    std::filesystem::remove_all(dir);
    ::unlink(log.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kJournalEntries);
}

void BM_JournalTenRulesShared(benchmark::State& state) { journalRules(state, true, false); }
void BM_JournalTenRulesApart(benchmark::State& state) { journalRules(state, false, false); }
// The same ten rules all on one identifier (the usual case: several rules
// on one service): each reads every entry.
void BM_JournalOneUnitShared(benchmark::State& state) { journalRules(state, true, true); }
void BM_JournalOneUnitApart(benchmark::State& state) { journalRules(state, false, true); }

// A 200 MB append followed by the real monitor (followLog), as it is
// written: the generated log, appended again and again in 1 MiB writes,
// then an offender's three lines, until that offender is queued. Arg 0 is
// a rule without findtime reading pass after pass with no pause between
// (the most a pass-mode rule can read), arg 1 a rule with findtime that
// follows the file and reads when inotify says it grew. The time is from
// the first write to the offender's report.
constexpr int64_t kAppendBytes = 200LL * 1000 * 1000;

void BM_Append200MB(benchmark::State& state) {
  const bool lineTime = state.range(0) == 1;
  std::string chunk;
  {
    std::FILE* f = std::fopen(gLogPath.c_str(), "r");
    chunk.resize(1 << 20);
    chunk.resize(std::fread(chunk.data(), 1, chunk.size(), f));
    std::fclose(f);
    chunk.resize(chunk.rfind('\n') + 1);
  }
  std::string marker;
  for (int64_t i = 0; i < kTimesMax; ++i)
    marker += "Failed password for root from 10.255.255.254 port 22 ssh2\n";
  for (auto _ : state) {
    const std::string path = gLogPath + ".append";
    ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    conf::LogfileRule rule{"ssh",     path, kErrorPattern, "", conf::kDefaultIPPattern,
                           kTimesMax, 5,    true};
    rule.FindTime = lineTime ? kFindTime : 0;
    common::ReportQueue queue(1000);
    logging::Logger logger;
    logging::openLog(logger, "/dev/null", 4);
    std::atomic<bool> skipped{false}, seen{false}, stop{false};
    const monitor::Pause pause = [&](int64_t, int wake) {
      skipped = true;
      if (stop) return false;
      if (wake >= 0) {
        pollfd p{wake, POLLIN, 0};
        ::poll(&p, 1, 100);
      }
      return !stop;
    };
    std::thread follower(
        [&] { monitor::followLog(rule, queue, logger, pause, [] { return int64_t{1}; }); });
    // Takes every report, so the follower never waits for room.
    std::thread taker([&] {
      while (!stop) {
        auto item =
            queue.takeUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        if (item && item->report && item->report->ip == "10.255.255.254") seen = true;
      }
      while (queue.tryTakeReport()) {
      }
    });
    while (!skipped) std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    for (int64_t written = 0; written < kAppendBytes; written += static_cast<int64_t>(chunk.size()))
      if (::write(fd, chunk.data(), chunk.size()) < 0) break;
    // Again until it is found: a pass that read half of it forgets it.
    while (!seen) {
      if (::write(fd, marker.data(), marker.size()) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ::close(fd);
    stop = true;
    follower.join();
    taker.join();
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(state.iterations() * kAppendBytes);
}

// Wall time throughout (grep's work is in a child process); the machine is
// shared, so each is repeated and the summary takes the medians.
BENCHMARK(BM_LogMonitorCountPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_LibraryRuleCountPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_LogMonitorPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_LogMonitorPassFindTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_EvaluatePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_FindWindowEvaluate)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_LogMonitorPlainPerLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_GrepCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_TenRulesShared)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_TenRulesApart)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_GrepMailOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_JournalTenRulesShared)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_JournalTenRulesApart)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_JournalOneUnitShared)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_JournalOneUnitApart)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3);
BENCHMARK(BM_Append200MB)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3);

// The console table, and lines/s per benchmark kept for the summary: the
// median of the repetitions, or the single run without repetitions.
struct SummaryReporter : benchmark::ConsoleReporter {
  SummaryReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> linesPerSecond;
  std::map<std::string, double> cpuMs;  // CPU time per iteration: the machine is shared
  // The least CPU time per iteration among the repetitions (grep's is its
  // child's): the best of several runs, as the grep comparison takes it.
  std::map<std::string, double> bestCpuMs;
  std::map<std::string, double> bestRealMs;  // the least real (or manual) time per iteration
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration && run.time_unit == benchmark::kMillisecond) {
        // A manual time (the journal benchmarks' CPU of the whole process).
        auto [real, first] =
            bestRealMs.emplace(run.run_name.function_name, run.GetAdjustedRealTime());
        if (!first) real->second = std::min(real->second, run.GetAdjustedRealTime());
        auto child = run.counters.find("child_cpu_ms");
        const double ms =
            child != run.counters.end() ? child->second.value : run.GetAdjustedCPUTime();
        auto [best, fresh] = bestCpuMs.emplace(run.run_name.function_name, ms);
        if (!fresh) best->second = std::min(best->second, ms);
      }
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && (run.run_type != Run::RT_Iteration || run.repetitions > 1)) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) linesPerSecond[run.run_name.function_name] = it->second.value;
      if (run.time_unit == benchmark::kMillisecond)
        cpuMs[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ulvo-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  gLogPath = dir + "/auth.log";
  gExpected = generateLog(gLogPath);
  gMailPath = dir + "/mail.log";
  gMailExpected = generateMailLog(gMailPath);
  gJournalExport = dir + "/entries.export";
  writeJournalExport(gJournalExport);
  std::printf(
      "log-monitor bench: %d lines, %d addresses, error pattern \"%s\", %lld lines selected\n",
      kLines, kAddresses, kErrorPattern, static_cast<long long>(gExpected));

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  ::unlink(gLogPath.c_str());
  ::unlink(gMailPath.c_str());
  ::unlink(gJournalExport.c_str());
  ::rmdir(dir.c_str());

  auto rate = [&](const char* name) {
    auto it = reporter.linesPerSecond.find(name);
    return it == reporter.linesPerSecond.end() ? 0.0 : it->second;
  };
  double pass = rate("BM_LogMonitorCountPass"), plain = rate("BM_LogMonitorPlainPerLine"),
         grep = rate("BM_GrepCount");
  if (pass > 0 && grep > 0) {
    std::printf("\nlog-monitor counting pass: %.2f M lines/s (target >= 4 M lines/s: %s)\n",
                pass / 1e6, pass >= 4e6 ? "met" : "missed");
    if (plain > 0) std::printf("plain per-line match:      %.2f M lines/s\n", plain / 1e6);
    std::printf("grep -cE, same file:       %.2f M lines/s\n", grep / 1e6);
    std::printf("grep / counting pass:      %.2f (target <= 2: %s)\n", grep / pass,
                grep / pass <= 2 ? "met" : "missed");
  }
  const auto best = [&](const char* name) {
    auto it = reporter.bestCpuMs.find(name);
    return it == reporter.bestCpuMs.end() ? 0.0 : it->second;
  };
  if (const double p = best("BM_LogMonitorCountPass"), g = best("BM_GrepCount"); p > 0 && g > 0)
    std::printf(
        "CPU time, best run:        counting pass %.0f ms, grep -cE %.0f ms: %.2fx grep "
        "(target <= 1.2x: %s)\n",
        p, g, p / g, p <= 1.2 * g ? "met" : "missed");
  if (const double p = best("BM_TenRulesShared"), a = best("BM_TenRulesApart"),
      g = best("BM_GrepMailOne");
      p > 0 && g > 0)
    std::printf(
        "ten rules, one mail log:   shared pass %.0f ms, ten passes %.0f ms, grep -cE of one "
        "%.0f ms: %.2fx grep (target <= 1.5x: %s)\n",
        p, a, g, p / g, p <= 1.5 * g ? "met" : "missed");
  for (const char* kind : {"TenRules", "OneUnit"}) {
    auto sh = reporter.bestRealMs.find(std::string("BM_Journal") + kind + "Shared"),
         ap = reporter.bestRealMs.find(std::string("BM_Journal") + kind + "Apart");
    if (sh == reporter.bestRealMs.end() || ap == reporter.bestRealMs.end()) continue;
    std::printf(
        "ten journal rules %s, %d entries: CPU shared reader %.0f ms, apart %.0f ms (best "
        "run): shared / apart %.2f\n",
        kind[0] == 'T' ? "on ten units" : "on one identifier", kJournalEntries, sh->second,
        ap->second, sh->second / ap->second);
  }
  auto cpu = [&](const char* name) {
    auto it = reporter.cpuMs.find(name);
    return it == reporter.cpuMs.end() ? 0.0 : it->second;
  };
  double whole = rate("BM_LogMonitorPass"), windowed = rate("BM_LogMonitorPassFindTime");
  if (whole > 0 && windowed > 0) {
    double c = cpu("BM_LogMonitorPass"), cw = cpu("BM_LogMonitorPassFindTime");
    std::printf("\npass with evaluate:        %.2f M lines/s, %.0f ms CPU\n", whole / 1e6, c);
    std::printf(
        "pass with findtime:        %.2f M lines/s, %.0f ms CPU (wall %+.1f %%, CPU %+.1f %%)\n",
        windowed / 1e6, cw, (whole / windowed - 1) * 100, (cw / c - 1) * 100);
    double e = cpu("BM_EvaluatePass"), w = cpu("BM_FindWindowEvaluate");
    if (e > 0 && w > 0) {
      // Both passes count alike; they differ only in the decision, which is
      // measured on its own here, away from the noise of a 1 M-line pass.
      double added = (w - e) / c * 100;
      std::printf(
          "decision alone (CPU):      evaluate %.2f ms, findtime window %.2f ms: findtime adds "
          "%.1f %% to "
          "the pass (target within 10 %%: %s)\n",
          e, w, added, added <= 10 ? "met" : "missed");
    }
  }
  return 0;
}
