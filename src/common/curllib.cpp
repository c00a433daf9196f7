/*
 * Runs blocking HTTP transfers through libcurl functions reached by a table of pointers. acquire
 * fills that table and must have succeeded before get or post is called, since both use the
 * pointers unchecked; release may empty it again. Each transfer has its own easy handle and header
 * list, so calls share no state but the table. In a download, libcurl hands body and header bytes
 * to callbacks that collect them in a Transfer on get's stack, and get then turns the outcome into
 * a Result.
 */
#include "common/curllib.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

#include "common/dynlib.h"

namespace common::curl {

namespace {

// The types come from libcurl's own declarations; decltype does not evaluate its operand, so
// naming the functions here needs no linking against them.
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
// Each entry pairs a function's name with the field that receives it, so a newly used libcurl
// function needs both a field in Api and a line here.
Library library("libcurl.so.4", "libcurl4",
                {{"curl_global_init", slot(api.global_init)},
                 {"curl_easy_init", slot(api.easy_init)},
                 {"curl_easy_setopt", slot(api.easy_setopt)},
                 {"curl_easy_perform", slot(api.easy_perform)},
                 {"curl_easy_getinfo", slot(api.easy_getinfo)},
                 {"curl_easy_cleanup", slot(api.easy_cleanup)},
                 {"curl_easy_strerror", slot(api.easy_strerror)},
                 {"curl_slist_append", slot(api.slist_append)},
                 {"curl_slist_free_all", slot(api.slist_free_all)}});
std::once_flag initialised;

struct Transfer {
  Response response;
  size_t maxBytes = 0;
  bool tooLarge = false;
};

// Refuses a chunk that would pass the limit before storing any of it: with maxBytes 10 and 8 bytes
// held, 2 more fit, but 3 end the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->response.body.size() + n > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// "ETag: "abc"\r\n": the value without the line end; headers of every
// answer come here, a redirect's too, so the last one wins.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const auto value = [&](std::string_view name, std::string& into) {
    // The length test comes first, as std::equal would otherwise read past a line shorter than the
    // name. Only the line is lowered, so names must be passed in lower case.
    if (line.size() <= name.size() ||
        !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      return;
    std::string_view v = line.substr(name.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    // A value of 512 bytes or more is dropped, and whatever was stored before stays.
    if (v.size() < 512) into = v;
  };
  value("etag:", t->response.etag);
  value("last-modified:", t->response.lastModified);
  // libcurl takes any other count as a failure, so headers of no interest are also reported as
  // consumed.
  return size * count;
}

// A notification's answer body is not wanted: only its status.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Called by libcurl during the transfer; a nonzero result makes easy_perform return an error,
// which post reports as not transferred.
int progress(void* abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(abort)->load() ? 1 : 0;
}

}  // namespace

Status acquire() {
  // A failed load returns here, before global_init is called through a slot that may be empty.
  if (Status loaded = library.acquire(); !loaded.ok()) return loaded;
  std::call_once(initialised, [] { api.global_init(CURL_GLOBAL_DEFAULT); });
  return Status::success();
}

void release() { library.release(); }

Result<Response> get(const Request& request) {
  if (!request.url.starts_with("http://") && !request.url.starts_with("https://"))
    return fail("not an http:// or https:// URL");
  CURL* h = api.easy_init();
  if (!h) return fail("cannot start a transfer");
  Transfer t;
  t.maxBytes = request.maxBytes;
  curl_slist* headers = nullptr;
  if (!request.etag.empty())
    headers = api.slist_append(headers, ("If-None-Match: " + request.etag).c_str());
  if (!request.lastModified.empty())
    headers = api.slist_append(headers, ("If-Modified-Since: " + request.lastModified).c_str());
  // easy_setopt is variadic and converts nothing, so numbers must be passed as exactly long or
  // curl_off_t; hence the casts and the L suffixes.
  const long seconds = static_cast<long>(request.timeout.count());
  api.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process.
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_TIMEOUT, seconds);
  // Connecting gets at most 30 seconds of the total: a timeout of 60 gives 30, one of 10 gives 10.
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT, std::min(seconds, 30L));
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caFile.empty()) api.easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
  api.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // what this libcurl decodes
  // Stops early when the server announces a length over the limit; onBody still counts the decoded
  // bytes that really arrive.
  api.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
  api.easy_setopt(h, CURLOPT_USERAGENT, "ulvo/" ULVO_VERSION);
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  const CURLcode rc = api.easy_perform(h);
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  api.easy_cleanup(h);
  // libcurl does not copy the list, so it is freed only after the transfer and the handle are
  // done.
  api.slist_free_all(headers);
  // Tested before the general error, because a stop by onBody would otherwise show as a mere write
  // error.
  if (t.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return fail("larger than " + std::to_string(request.maxBytes) + " bytes");
  if (rc != CURLE_OK) return fail(api.easy_strerror(rc));
  if (status == 304) {
    t.response.notModified = true;
    t.response.body.clear();
    return std::move(t.response);
  }
  if (status != 200) return fail("HTTP status " + std::to_string(status));
  return std::move(t.response);
}

Posted post(const Post& r) {
  CURL* h = api.easy_init();
  if (!h) return {false, 0, "libcurl could not start a request"};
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
    // The body is not copied, so r must outlive easy_perform; the explicit size lets it contain
    // zero bytes.
    api.easy_setopt(h, CURLOPT_POSTFIELDS, r.body.c_str());
    api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  api.easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  api.easy_setopt(h, CURLOPT_USERAGENT, "ulvo/" ULVO_VERSION);
  if (!r.caFile.empty()) api.easy_setopt(h, CURLOPT_CAINFO, r.caFile.c_str());
  if (r.abort) {
    // libcurl calls the progress function only while NOPROGRESS is 0.
    api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    api.easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(r.abort));
  }
  const CURLcode code = api.easy_perform(h);
  long status = 0;
  api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  api.easy_cleanup(h);
  api.slist_free_all(headers);
  if (code != CURLE_OK) return {false, 0, api.easy_strerror(code)};
  // Any HTTP status counts as transferred, even 302 or 500; judging it is left to the caller.
  return {true, status, ""};
}

}  // namespace common::curl
