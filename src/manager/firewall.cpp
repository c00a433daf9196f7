/*
 * Runs the firewall programs as child processes and turns their end into nothing on success or an
 * error text. Single operations build an argument list, while batches build a rule text that the
 * child reads on standard input; both go through runCommand, which spawns the program and blocks
 * until it has ended. No state is kept between calls, so the kernel's rule set is the sole record
 * of what was done.
 */
#include "manager/firewall.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "myloger/myloger.h"

extern char** environ;

namespace manager {

namespace {

// Lower-case signal name as the error texts carry it, e.g. "killed".
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: break;
  }
  // The rest as the C library describes them, first letter in lower case
  // unless it starts an abbreviation ("CPU time limit exceeded").
  const char* desc = sigdescr_np(sig);
  if (!desc) return "signal " + std::to_string(sig);
  std::string text = desc;
  // Looking at the second letter tells a word from an abbreviation: "Stopped" is lowered to
  // "stopped", while "CPU" keeps its capitals.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The program's standard input: /dev/null, or an in-memory file holding
// input. A file rather than a pipe: the child may read as little as it likes
// and stop, and the writer never waits for it.
int inputFile(std::string_view input, std::string* error) {
  // Close-on-exec keeps this descriptor itself out of the program; the copy that runCommand places
  // on descriptor 0 does not inherit the flag.
  int fd = ::memfd_create("ulvo-input", MFD_CLOEXEC);
  if (fd < 0) {
    *error = "memfd: " + myloger::errorText(errno);
    return -1;
  }
  if (int err = myloger::writeAll(fd, input)) {
    *error = "memfd: " + myloger::errorText(err);
    ::close(fd);
    return -1;
  }
  ::lseek(fd, 0, SEEK_SET);
  // The caller owns and closes the descriptor. The rewind before this is needed because the
  // child's copy shares the file offset; without it the program would start at the end and read
  // nothing.
  return fd;
}

// "*filter", one "{op} ULVO -s {ip} -j REJECT" line per address, "COMMIT".
FwError runBatch(const Firewall& fw, const char* op, const std::vector<std::string>& ips) {
  if (ips.empty()) return std::nullopt;
  std::string input = "*filter\n";
  // A line takes at most 37 bytes with a 15-character address, and the first and last lines take
  // 15 together, so the text never outgrows this reservation.
  input.reserve(ips.size() * 40 + 16);
  for (const std::string& ip : ips) {
    if (!isPlainIPv4(ip)) return "invalid address " + myloger::quote(ip);
    input += op;
    input += " ";
    input += kChain;
    input += " -s ";
    input += ip;
    input += " -j REJECT\n";
  }
  input += "COMMIT\n";
  return runCommand(fw.iptablesRestore, {"--noflush"}, input);
}

}  // namespace

FwError runCommand(const std::string& program, const std::vector<std::string>& args,
                   std::string_view input) {
  // argv holds bare pointers into arg0 and copy, so both must stay alive and unmodified until
  // posix_spawn returns. The copies exist because argv wants writable char pointers.
  std::vector<char*> argv;
  std::string arg0 = program;
  argv.push_back(arg0.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int stdinFd = -1;
  if (!input.empty()) {
    std::string error;
    stdinFd = inputFile(input, &error);
    if (stdinFd < 0) return error;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (int fd = 1; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);

  // The daemon ignores SIGPIPE; the firewall program gets the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, unlike a handled one, which is why it has to be
  // reset explicitly.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // The error comes back as the return value, not in errno. The path is used as given, without a
  // search through PATH.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (stdinFd >= 0) ::close(stdinFd);
  if (rc != 0) return "fork/exec " + program + ": " + myloger::errorText(rc);

  int status = 0;
  // A signal handler may interrupt the wait; retrying keeps the exit status from being lost and
  // the child from staying a zombie.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "wait: " + myloger::errorText(errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "exit status " + std::to_string(status);
}

bool isPlainIPv4(std::string_view ip) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && i - start < 3) {
      value = value * 10 + (ip[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || value > 255) return false;
    if (len > 1 && ip[start] == '0') return false;  // "010" reads as octal to some tools
    ++parts;
    if (parts == 4) return i == ip.size();
    if (i >= ip.size() || ip[i] != '.') return false;
    ++i;
  }
}

FwError blockip(const Firewall& fw, const std::string& ip) {
  // Appending does not look for an equal rule: two calls for one address leave two rules, and a
  // delete takes away one of them.
  return runCommand(fw.iptables, {"-A", kChain, "-s", ip, "-j", "REJECT"});
}

FwError resetip(const Firewall& fw, const std::string& ip) {
  return runCommand(fw.iptables, {"-D", kChain, "-s", ip, "-j", "REJECT"});
}

FwError blockBatch(const Firewall& fw, const std::vector<std::string>& ips) {
  return runBatch(fw, "-A", ips);
}

FwError resetBatch(const Firewall& fw, const std::vector<std::string>& ips) {
  return runBatch(fw, "-D", ips);
}

bool chainExists(const Firewall& fw, const std::string& name) {
  // False stands for any failure of the command, including a program that could not be started,
  // not just for an absent chain.
  return !runCommand(fw.iptables, {"-S", name}).has_value();
}

FwError createChain(const Firewall& fw) { return runCommand(fw.iptables, {"-N", kChain}); }

FwError flushChain(const Firewall& fw) { return runCommand(fw.iptables, {"-F", kChain}); }

JumpResult ensureJump(const Firewall& fw, const std::string& parent) {
  if (!runCommand(fw.iptables, {"-C", parent, "-j", kChain})) return {false, std::nullopt};
  // Position 1 puts the jump ahead of the parent's other rules, so an earlier accept cannot bypass
  // the chain. A jump found by the check above is left wherever it stands.
  FwError err = runCommand(fw.iptables, {"-I", parent, "1", "-j", kChain});
  if (err) return {false, err};
  return {true, std::nullopt};
}

}  // namespace manager
