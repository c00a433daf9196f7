/*
 * Gives the tests scratch directories, file access, bounded waiting and child processes with
 * captured output. run forks, has execProgram replace the child, and drains both output pipes
 * until they close or the time is up; nftSetElements parses what run captured. unstampLines cuts
 * text with splitLines and passes each line through unstamp. The variable set during static
 * initialisation is part of the environment that children started here inherit.
 */
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// A test program run by hand reads no host's installed filters either
// (ctest sets the same for every test).
const bool kOwnFilterDir = [] { return setenv("ULVO_FILTER_DIR", ULVO_TEST_FILTER_DIR, 0) == 0; }();

}  // namespace

TempDir::TempDir() {
  // mkdtemp fills in the X characters in place, so this must be a writable array and path can only
  // be taken afterwards.
  char tmpl[] = "/tmp/ulvo-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure instead of throwing; an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

HangGuard::HangGuard(unsigned seconds) {
  // Restores the default action, which ends the process; an ignored SIGALRM is inherited across
  // exec and would let the hang go on. A process has one alarm, so guards must not be nested: the
  // inner one replaces the outer's and cancels it on leaving.
  signal(SIGALRM, SIG_DFL);
  alarm(seconds);
}

HangGuard::~HangGuard() { alarm(0); }

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    // Asks once more, because the condition may have come true during the last sleep.
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

void writePrivate(const std::string& path, const std::string& content, unsigned mode) {
  writeFile(path, content);
  // chmod sets the mode exactly, untouched by the umask, and also on a file that already existed.
  chmod(path.c_str(), mode);
}

void appendFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << content;
}

// A file that cannot be opened reads as empty, so callers may poll for one that does not exist
// yet.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Keeps a last line without a newline, while a closing newline adds no empty line: "a\n\nb"
  // gives "a", "", "b", and "a\n" gives just "a".
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

void execProgram(const std::string& program, const std::vector<std::string>& args,
                 const std::string& argv0) {
  std::vector<char*> argv;
  std::string a0 = argv0.empty() ? program : argv0;
  argv.push_back(a0.data());
  // execv wants mutable pointers. They point into these strings, so copy must stay unchanged until
  // the call.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  // _exit skips the exit handlers and stream buffers that the child inherited from the test
  // program.
  _exit(127);
}

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd, const std::string& argv0, int timeoutSeconds) {
  int outPipe[2], errPipe[2];
  // Close-on-exec leaves the program only the copies dup2 makes on 0, 1 and 2, since dup2 does not
  // pass the flag on.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // Done in the child, so the test's own directory stays. A relative program path is looked up
    // from cwd.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execProgram(program, args, argv0);
  }
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool outOpen = true, errOpen = true;
  char buf[65536];
  // Both pipes are served together: a child blocked on a full standard error could otherwise never
  // finish its standard output.
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // poll skips negative descriptors, so a finished stream no longer wakes it.
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      // A hang-up is read as well: bytes may still be waiting, and only a read of 0 marks the end.
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        (k == 0 ? outOpen : errOpen) = false;
      } else {
        (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed at the deadline gives 128 + 9 = 137, with the output read so far.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string unstamp(const std::string& line) {
  // prefix(6) + "YYYY/MM/DD hh:mm:ss " (20)
  static const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < 6 + shape.size()) return line;
  for (size_t i = 0; i < shape.size(); ++i) {
    char c = line[6 + i];
    bool ok = shape[i] == 'd' ? (c >= '0' && c <= '9') : c == shape[i];
    if (!ok) return line;
  }
  return line.substr(0, 6) + line.substr(6 + shape.size());
}

std::vector<std::string> unstampLines(const std::string& text) {
  std::vector<std::string> lines = splitLines(text);
  for (auto& l : lines) l = unstamp(l);
  return lines;
}

const std::vector<std::string>& hostileAddresses() {
  static const std::vector<std::string> texts = {
      "",
      "example.org",
      "0.0.0.0/0",
      "10.0.0.0/8",
      "1.2.3.4;x",
      "192.0.2.9\n-A INPUT -j DROP",
      "192.0.2.9 -j ACCEPT",
      " 192.0.2.9",
      "192.0.2.9 ",
      "192.0.2.9\n",
      "192.0.2.9\r",
      "010.0.0.1",
      "1.2.3.00",
      "192.0.2.9 }; flush ruleset",
      "1.2.3.4/32",
      "256.1.1.1",
      "0x7f.0.0.1",
      "2001:db8::1\n-A INPUT -j DROP",
      "2001:db8::1 -j ACCEPT",
      "fe80::1%lo",
      "2001:db8::/129",
      "2001:db8:::1",
  };
  return texts;
}

std::set<std::string> nftSetElements(const std::string& set) {
  const std::string text = run("/usr/sbin/nft", {"list", "set", "inet", "ulvo", set}).out;
  std::set<std::string> found;
  const size_t at = text.find("elements = {");
  if (at == std::string::npos) return found;
  std::string item;
  // 12 is the length of "elements = {". The test looks at the character before i, so the closing
  // brace itself is still handled and flushes the last element.
  for (size_t i = at + 12; i < text.size() && text[i - 1] != '}'; ++i) {
    const char c = text[i];
    if (c == ',' || c == '}' || c == ' ' || c == '\n' || c == '\t') {
      if (!item.empty()) found.insert(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return found;
}

bool connectsTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace testsupport
