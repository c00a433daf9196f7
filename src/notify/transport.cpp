#include "notify/transport.h"

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/dynlib.h"

extern char** environ;

namespace notify {

namespace {

using common::slot;

struct Api {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};
Api api;
common::Library library("libcurl.so.4", "libcurl4",
                        {{"curl_global_init", slot(api.global_init)},
                         {"curl_easy_init", slot(api.easy_init)},
                         {"curl_easy_setopt", slot(api.easy_setopt)},
                         {"curl_easy_perform", slot(api.easy_perform)},
                         {"curl_easy_getinfo", slot(api.easy_getinfo)},
                         {"curl_easy_cleanup", slot(api.easy_cleanup)},
                         {"curl_easy_strerror", slot(api.easy_strerror)},
                         {"curl_slist_append", slot(api.slist_append)},
                         {"curl_slist_free_all", slot(api.slist_free_all)}});

// The answer's body is not wanted: only its status.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

int progress(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

}  // namespace

common::Status acquireCurl() {
  common::Status s = library.acquire();
  if (s.ok()) api.global_init(CURL_GLOBAL_DEFAULT);
  return s;
}
void releaseCurl() { library.release(); }

Answer post(const HttpPost& r) {
  CURL* h = api.easy_init();
  if (!h) return {false, true, "libcurl could not start a request"};
  curl_slist* headers = nullptr;
  for (const std::string& line : r.headers) headers = api.slist_append(headers, line.c_str());
  api.easy_setopt(h, CURLOPT_URL, r.url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_TIMEOUT, r.timeoutSeconds);
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, r.timeoutSeconds);
  if (r.get) {
    api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    api.easy_setopt(h, CURLOPT_POSTFIELDS, r.body.c_str());
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  api.easy_setopt(h, CURLOPT_USERAGENT, "ulvo/" ULVO_VERSION);
  if (!r.caFile.empty()) api.easy_setopt(h, CURLOPT_CAINFO, r.caFile.c_str());
  if (r.abort) {
    api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    api.easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(r.abort));
  }
  const CURLcode code = api.easy_perform(h);
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  api.easy_cleanup(h);
  api.slist_free_all(headers);
  if (code != CURLE_OK) return {false, true, api.easy_strerror(code)};
  const std::string text = "HTTP " + std::to_string(status);
  if (status >= 200 && status < 300) return {true, false, text};
  return {false, status == 429 || status >= 500 || status == 408, text};
}

Answer sendmail(const std::string& program, const std::string& recipient,
                const std::string& message, std::chrono::seconds timeout) {
  int in[2];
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
  if (spawned != 0) {
    ::close(in[1]);
    return {false, false, program + " cannot be started: " + std::string(strerror(spawned))};
  }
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
