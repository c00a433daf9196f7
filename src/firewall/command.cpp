#include "firewall/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "common/io.h"

extern char** environ;

namespace firewall {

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

// The program's standard input: /dev/null, or an in-memory file holding
// input. A file rather than a pipe: the child may read as little as it likes
// and stop, and the writer never waits for it.
common::Result<int> inputFile(std::string_view input) {
  int fd = ::memfd_create("ulvo-input", MFD_CLOEXEC);
  if (fd < 0) return common::fail("memfd: " + common::errorText(errno));
  if (int err = common::writeAll(fd, input)) {
    ::close(fd);
    return common::fail("memfd: " + common::errorText(err));
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

void readOutput(int fd, std::string* output) {
  output->clear();
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buffer, static_cast<size_t>(n));
  }
}

void waitFor(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the child to end within the time; false when it is still
// running then. A pidfd lets poll wait for the end without a busy loop.
bool waitWithin(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::close(pidfd);
        return false;
      }
      pollfd p{pidfd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) break;
    }
    ::close(pidfd);
  }
  waitFor(pid, status);
  return true;
}

// Starts the program with stdinFd and stdoutFd as its input and output
// (/dev/null where -1) and its standard error on /dev/null: posix_spawn's
// error number, 0 when it runs.
int spawn(const std::string& program, const std::vector<char*>& argv, int stdinFd, int stdoutFd,
          pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  // The daemon ignores SIGPIPE and leaves the stop signals to main's loop
  // (blocked in every thread); the firewall program gets the defaults back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  int rc = posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// The result of a program that ended with this wait status.
Result endedWith(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Result::success();
    return Result::failure("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Result::failure(text);
  }
  return Result::failure("exit status " + std::to_string(status));
}

}  // namespace

Result runCommand(const std::string& program, const std::vector<std::string>& args,
                  std::string_view input, std::chrono::milliseconds timeout, std::string* output) {
  std::vector<char*> argv;
  std::string arg0 = program;
  argv.push_back(arg0.data());
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int stdinFd = -1;
  if (!input.empty()) {
    common::Result<int> file = inputFile(input);
    if (!file.ok()) return common::fail(file.error());
    stdinFd = file.value();
  }

  // A file as for the input: the program never waits for a reader.
  int stdoutFd = -1;
  if (output) {
    common::Result<int> file = inputFile({});
    if (!file.ok()) {
      if (stdinFd >= 0) ::close(stdinFd);
      return common::fail(file.error());
    }
    stdoutFd = file.value();
  }

  pid_t pid = 0;
  const int rc = spawn(program, argv, stdinFd, stdoutFd, &pid);
  if (stdinFd >= 0) ::close(stdinFd);
  if (rc != 0) {
    if (stdoutFd >= 0) ::close(stdoutFd);
    return Result::failure("fork/exec " + program + ": " + common::errorText(rc));
  }

  int status = 0;
  const bool ended = waitWithin(pid, timeout, &status);
  if (stdoutFd >= 0) {
    readOutput(stdoutFd, output);
    ::close(stdoutFd);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitFor(pid, &status);
    const auto ms = timeout.count();
    return Result::failure("timed out after " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                                                : std::to_string(ms) + " ms"));
  }
  return endedWith(status);
}

}  // namespace firewall
