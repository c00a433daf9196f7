#include "manager/firewall.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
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
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

FwError runCommand(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string arg0 = program;
  argv.push_back(arg0.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "fork/exec " + program + ": " + myloger::errorText(rc);

  int status = 0;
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

FwError blockip(const Firewall& fw, const std::string& ip) {
  return runCommand(fw.iptables, {"-A", kChain, "-s", ip, "-j", "REJECT"});
}

FwError resetip(const Firewall& fw, const std::string& ip) {
  return runCommand(fw.iptables, {"-D", kChain, "-s", ip, "-j", "REJECT"});
}

bool chainExists(const Firewall& fw, const std::string& name) {
  return !runCommand(fw.iptables, {"-S", name}).has_value();
}

FwError createChain(const Firewall& fw) { return runCommand(fw.iptables, {"-N", kChain}); }

FwError flushChain(const Firewall& fw) { return runCommand(fw.iptables, {"-F", kChain}); }

JumpResult ensureJump(const Firewall& fw, const std::string& parent) {
  if (!runCommand(fw.iptables, {"-C", parent, "-j", kChain})) return {false, std::nullopt};
  FwError err = runCommand(fw.iptables, {"-I", parent, "1", "-j", kChain});
  if (err) return {false, err};
  return {true, std::nullopt};
}

}  // namespace manager
