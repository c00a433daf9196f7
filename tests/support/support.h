// Helpers shared by the tests: temporary directories, files, and running a
// program with its output captured.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it on destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

void writeFile(const std::string& path, const std::string& content);
// A secret's file: readable by its owner only unless mode says otherwise.
void writePrivate(const std::string& path, const std::string& content, unsigned mode = 0600);
void appendFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);

struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or 128 + signal
};

// Runs program with args (argv[0] = argv0, or the program when empty),
// standard input from /dev/null, in working directory cwd (empty: ours),
// and waits for it, killing it after timeoutSeconds.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& cwd = "", const std::string& argv0 = "", int timeoutSeconds = 60);

// In a forked child: replaces the process with program and args (argv[0] =
// argv0, or the program when empty); exits 127 when that fails.
[[noreturn]] void execProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::string& argv0 = "");

// Address texts that must never reach a firewall as a source, nor be
// taken from a report: names, ranges, texts with blanks, separators or
// line breaks, octal-looking or out-of-range parts, IPv6 with a zone or a
// prefix that is no network.
const std::vector<std::string>& hostileAddresses();

// Ends the whole test program (SIGALRM) should the scope not be left within
// the time: for tests whose fault would be to wait for ever, such as on a
// FIFO, so that the fault shows as a failure rather than a hang.
struct HangGuard {
  explicit HangGuard(unsigned seconds);
  ~HangGuard();
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
};

// Asks done until it holds or the deadline has passed; gives its last
// answer. For tests that wait for another thread or process to get
// somewhere, where a fixed sleep would guess how long that takes.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A TCP connection to 127.0.0.1:port is taken (into the listen queue
// when nobody accepts yet).
bool connectsTo(int port);

// The daemon binary under test.
inline std::string ulvoBinary() { return ULVO_BINARY; }
inline std::string ulvoctlBinary() { return ULVOCTL_BINARY; }
inline std::string sourceDir() { return ULVO_SOURCE_DIR; }

// A log line without its prefix and time stamp: "INFO |2024/05/01 13:45:10 msg"
// gives "INFO |msg". Lines that do not carry a stamp are returned unchanged.
std::string unstamp(const std::string& line);
std::vector<std::string> unstampLines(const std::string& text);

// The elements of a set of table inet ulvo, as the real nft lists them
// (empty when the set or the table is missing).
std::set<std::string> nftSetElements(const std::string& set);

}  // namespace testsupport
