/*
 * Carries one message out, by HTTP or through a sendmail child process, and boils the outcome down
 * to an Answer whose retry flag says whether another try makes sense. The two ways share no state,
 * and both block their caller. post needs libcurl acquired beforehand; sendmail feeds the child
 * through a pipe and waits for its exit under a single deadline.
 */
#include "notify/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace notify {

common::Status acquireCurl() { return common::curl::acquire(); }
void releaseCurl() { common::curl::release(); }

Answer post(const HttpPost& r) {
  const common::curl::Posted p = common::curl::post(r);
  // Without a transfer there is no status to judge, so the error counts as passing. Of the
  // statuses, 408, 429 and 500 upwards are worth another try; 301 or 404 is not.
  if (!p.transferred) return {false, true, p.error};
  const std::string text = "HTTP " + std::to_string(p.status);
  if (p.status >= 200 && p.status < 300) return {true, false, text};
  return {false, p.status == 429 || p.status >= 500 || p.status == 408, text};
}

Answer sendmail(const std::string& program, const std::string& recipient,
                const std::string& message, std::chrono::seconds timeout) {
  int in[2];
  // Close-on-exec keeps the child from inheriting the write end, which would hold its own input
  // open for good. The copy made on descriptor 0 does not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return {false, true, "no pipe for sendmail"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) {
    posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  }
  // -oi: a line of one dot is text, not the end; -- : the recipient is
  // never an option (it is checked to be a plain address as well).
  const char* argv[] = {program.c_str(), "-oi", "--", recipient.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (devnull >= 0) ::close(devnull);
  // posix_spawn returns the error number itself rather than setting errno.
  if (spawned != 0) {
    ::close(in[1]);
    return {false, false, program + " cannot be started: " + std::string(strerror(spawned))};
  }
  // Set once for both writing and waiting: with 10 seconds, 4 spent writing leave 6 for the exit.
  // The pipe is made non-blocking so that a child that reads nothing cannot hold write() past it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t done = 0;
  bool late = false;
  while (done < message.size() && !late) {
    ssize_t n = ::write(in[1], message.data() + done, message.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A full pipe or a signal leads to another turn, after a wait of at most 100 ms so that the
    // deadline is looked at. Another error ends the writing, and the exit status decides.
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p{in[1], POLLOUT, 0};
    ::poll(&p, 1, 100);
    late = std::chrono::steady_clock::now() > deadline;
  }
  ::close(in[1]);
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // The second waitpid may block, since SIGKILL ends the child; it collects the child so that no
    // zombie stays.
    if (late || std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {false, true, "sendmail took longer than its timeout"};
    }
    ::usleep(10000);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {true, false, "sendmail exited 0"};
  // 75 (EX_TEMPFAIL) is worth another try.
  const bool temp = WIFEXITED(status) && WEXITSTATUS(status) == 75;
  return {false, temp,
          WIFEXITED(status) ? "sendmail exited " + std::to_string(WEXITSTATUS(status))
                            : std::string("sendmail was killed")};
}

}  // namespace notify
