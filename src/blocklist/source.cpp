/*
 * Fetches a block list's text from a file or URL and stores the last good copy on disk. fetch
 * compares a file with the held text itself, but leaves that question to the server for a URL, by
 * way of the held etag and lastModified. writeCopy and readCopy share a two-file layout: the text
 * in one, and the etag and lastModified on two lines in the other.
 */
#include "blocklist/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/curllib.h"
#include "common/io.h"

namespace blocklist {

namespace {

// The whole file, up to max bytes; larger fails.
common::Result<std::string> readLimited(const std::string& path, size_t max) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang the calling thread before the
  // file type check below could refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::fail("cannot read " + path + ": " + common::errorText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::fail("cannot read " + path + ": not a regular file");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return common::fail("cannot read " + path + ": " + common::errorText(e));
    }
    if (n == 0) break;
    // Checked before appending, so text never grows past max; a file of exactly max bytes still
    // passes.
    if (text.size() + static_cast<size_t>(n) > max) {
      ::close(fd);
      return common::fail("larger than " + std::to_string(max) + " bytes");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string listPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".list";
}
std::string metaPath(const std::string& dir, const std::string& name) {
  return dir + "/" + name + ".meta";
}

common::Status writeReplacing(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail("cannot write " + temp + ": " + common::errorText(errno));
  // Synced before the rename, so that after a crash the final name does not point to data that
  // never reached the disk.
  const bool written = common::writeAll(fd, text) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return common::fail("cannot write " + path + ": " + common::errorText(errno));
  }
  return {};
}

}  // namespace

// Lowercase schemes only; any other text is taken as a file path.
bool isUrl(const std::string& source) {
  return source.starts_with("http://") || source.starts_with("https://");
}

common::Result<Fetched> fetch(const conf::BlockList& list, const Copy* held, const Limits& limits) {
  Fetched f;
  if (!isUrl(list.Source)) {
    common::Result<std::string> text = readLimited(list.Source, limits.maxBytes);
    if (!text.ok()) return common::fail(text.error());
    // A file has no etag, so its whole text is compared. When it is the same, f.copy stays empty
    // and the caller keeps using held.
    f.notModified = held && held->text == text.value();
    if (!f.notModified) f.copy.text = std::move(text).value();
    return f;
  }
  common::curl::Request req;
  req.url = list.Source;
  req.caFile = list.CA;
  req.maxBytes = limits.maxBytes;
  req.timeout = limits.timeout;
  if (held) {
    req.etag = held->etag;
    req.lastModified = held->lastModified;
  }
  common::Result<common::curl::Response> got = common::curl::get(req);
  if (!got.ok()) return common::fail(got.error());
  f.notModified = got->notModified;
  f.copy = {std::move(got->body), std::move(got->etag), std::move(got->lastModified)};
  return f;
}

std::optional<Copy> readCopy(const std::string& dir, const std::string& name) {
  common::Result<std::string> text = readLimited(listPath(dir, name), SIZE_MAX);
  if (!text.ok()) return std::nullopt;
  Copy copy{std::move(text).value(), {}, {}};
  common::Result<std::string> meta = readLimited(metaPath(dir, name), 4096);
  // The text is enough to block with, so a missing or unreadable meta file just leaves etag and
  // lastModified empty.
  if (meta.ok()) {
    const std::string& m = meta.value();
    const size_t nl = m.find('\n');
    copy.etag = m.substr(0, nl);
    if (nl != std::string::npos) {
      const size_t end = m.find('\n', nl + 1);
      // For "abc\nMon\n" nl is 3 and end is 7, so three characters are taken, "Mon".
      copy.lastModified = m.substr(nl + 1, end == std::string::npos ? end : end - nl - 1);
    }
  }
  return copy;
}

common::Status writeCopy(const std::string& dir, const std::string& name, const Copy& copy) {
  ::mkdir(dir.c_str(), 0700);
  // Text before meta: a crash between the two leaves new text with old validators, and the server
  // simply sends the list again. The other way round, it could confirm an old text as current.
  if (common::Status s = writeReplacing(listPath(dir, name), copy.text); !s.ok()) return s;
  return writeReplacing(metaPath(dir, name), copy.etag + "\n" + copy.lastModified + "\n");
}

// Files that are not there are no error, as for a list whose source is a local file and was never
// copied.
void removeCopy(const std::string& dir, const std::string& name) {
  ::unlink(listPath(dir, name).c_str());
  ::unlink(metaPath(dir, name).c_str());
}

}  // namespace blocklist
