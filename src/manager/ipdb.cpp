#include "manager/ipdb.h"
#include "myconfig/myconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace manager {

Table ipdb;
std::shared_mutex locker;

namespace {

// Longest line the loader accepts, its "\n" included.
constexpr size_t kMaxLine = 65536;
// Lines go to the file through a buffer of this size.
constexpr size_t kWriteBuffer = 4096;

// Serialises saves; always taken before locker, never while it is held.
std::mutex saveLock;

// "op path: reason", the form in which system errors reach the log.
std::string sysError(const char* op, const std::string& path, int errnum) {
  return std::string(op) + " " + path + ": " + myloger::errorText(errnum);
}

// Reads a file line by line. A line ends at "\n"; one "\r" before it (or
// at the end of the file) is dropped; a last line without "\n" counts, and
// a final "\n" does not make an empty last line.
class LineReader {
 public:
  enum class Status { Line, End, TooLong, ReadError };

  explicit LineReader(int fd) : fd_(fd) {}

  Status next(std::string& line) {
    line.clear();
    for (;;) {
      // Look for the line end in what is buffered.
      while (pos_ < buf_.size()) {
        char c = buf_[pos_++];
        if (c == '\n') {
          if (line.size() + 1 > kMaxLine) return Status::TooLong;
          dropCR(line);
          return Status::Line;
        }
        line.push_back(c);
        if (line.size() > kMaxLine) return Status::TooLong;
      }
      if (eof_) {
        if (line.empty()) return Status::End;
        dropCR(line);
        return Status::Line;
      }
      if (!fill()) return Status::ReadError;
    }
  }

  int error() const { return errno_; }

 private:
  static void dropCR(std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }

  bool fill() {
    buf_.resize(kMaxLine);
    pos_ = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        errno_ = errno;
        buf_.clear();
        return false;
      }
      buf_.resize(static_cast<size_t>(n));
      if (n == 0) eof_ = true;
      return true;
    }
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  int errno_ = 0;
};

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t semi = line.find(';');
    fields.push_back(line.substr(0, semi));
    if (semi == std::string_view::npos) return fields;
    line.remove_prefix(semi + 1);
  }
}

// Appends a text field as it may be written: the file has no quoting, so a
// ";" or a line break inside a field would make a line the loader rejects.
void appendField(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out += text;
  for (size_t i = start; i < out.size(); ++i) {
    char& c = out[i];
    if (c == ';') c = ',';
    else if (c == '\r' || c == '\n') c = ' ';
  }
}

void appendNumber(std::string& out, int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Appends the database line of a record, without its line end. The save
// builds its whole buffer this way, without a string per line or field.
void appendRecordLine(std::string& out, const IPRecord& rec) {
  appendField(out, rec.ipaddr);
  out += ';';
  appendField(out, rec.firstdt);
  out += ';';
  appendField(out, rec.lastdt);
  out += ';';
  appendNumber(out, rec.lastts);
  out += ';';
  appendNumber(out, rec.counter);
  out += ';';
  out += rec.blocked ? "true" : "false";
  out += ';';
  appendField(out, rec.rule);
  out += ';';
  appendField(out, rec.hostname);
}

std::string lineNo(size_t n) { return std::to_string(n); }

// Loads one line into the table, or ends the process.
void loadLine(std::string_view line, size_t n, Table& table, const myloger::Loger& loger) {
  std::vector<std::string_view> f = splitFields(line);
  if (f.size() != 8)
    loger.Fatal("Record in database contains invalid amound of fileds. Should be 8. Found " +
                std::to_string(f.size()) + ". Line " + lineNo(n));
  std::string ip(f[0]);
  if (f[1].empty())
    loger.Fatal("Database contains empty first occurence data-time ip " + ip + ". Line " + lineNo(n));
  if (f[2].empty())
    loger.Fatal("Database contains empty last occurence data-time ip " + ip + ". Line " + lineNo(n));

  IPRecord rec;
  rec.ipaddr = ip;
  rec.firstdt = std::string(f[1]);
  rec.lastdt = std::string(f[2]);
  if (!parseNumber(f[3], &rec.lastts))
    loger.Fatal("Database contains invalid timestamp " + std::string(f[3]) + " ip " + ip +
                ". Line " + lineNo(n));
  if (!parseNumber(f[4], &rec.counter)) {
    loger.Error("Database contains invalid counter " + std::string(f[4]) + " ip " + ip +
                " Set counter 1. Line " + lineNo(n));
    rec.counter = 1;
  }
  if (!myconfig::boolWord(f[5], &rec.blocked)) {
    loger.Error("Database contains invalid blocking status rule ip " + ip + ". Set true. Line " +
                lineNo(n));
    rec.blocked = true;
  }
  rec.rule = std::string(f[6]);
  if (rec.rule.empty()) {
    loger.Error("Database contains empty rule ip " + ip + " Set \"Unknown rule\". Line " + lineNo(n));
    rec.rule = "Unknown rule";
  }
  rec.hostname = std::string(f[7]);
  table[ip] = std::move(rec);
}

// The new database file being written next to the old one. On any failure
// it is removed before the process ends, so the old file stays as it was.
struct TempFile {
  std::string path;
  int fd = -1;

  [[noreturn]] void fail(const myloger::Loger& loger, const std::string& msg) {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
    loger.Fatal(msg);
  }
};

// Creates a fresh file beside target: 0666 minus the umask, or the
// permission bits of target when it exists (an administrator may have
// narrowed them). Returns the errno of the failed step, 0 on success.
int createTemp(const std::string& target, TempFile& tmp, const char** op) {
  struct stat old {};
  bool haveOld = ::stat(target.c_str(), &old) == 0;
  for (int attempt = 0;; ++attempt) {
    tmp.path = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    tmp.fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (tmp.fd >= 0) break;
    // A leftover of an earlier process with our pid: try another name.
    if (errno == EEXIST && attempt < 100) continue;
    *op = "open";
    return errno;
  }
  if (haveOld && ::fchmod(tmp.fd, old.st_mode & 07777) != 0) {
    int err = errno;
    ::close(tmp.fd);
    tmp.fd = -1;
    ::unlink(tmp.path.c_str());
    *op = "chmod";
    return err;
  }
  return 0;
}

}  // namespace

bool parseNumber(std::string_view text, int64_t* value) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // from_chars takes a leading "-" (so the minimum value parses) but no "+".
  std::string_view parsed = text[0] == '+' ? digits : text;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), v);
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return false;
  *value = v;
  return true;
}

std::string rfc3339(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  int len = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text(buf, static_cast<size_t>(len));
  long off = tm.tm_gmtoff / 60;  // whole minutes
  if (off == 0) return text + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return text + buf;
}

std::string recordLine(const IPRecord& rec) {
  std::string line;
  appendRecordLine(line, rec);
  return line;
}

Table loaddb(const std::string& pathtocsv, const myloger::Loger& loger) {
  struct stat st {};
  if (::stat(pathtocsv.c_str(), &st) != 0) {
    // No O_TRUNC: should the query have failed for another reason than a
    // missing file, an existing file keeps its content.
    int fd = ::open(pathtocsv.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) loger.Fatal("Failed create new csv file " + pathtocsv);
    ::close(fd);
  }

  Table table;
  int fd = ::open(pathtocsv.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) loger.Fatal("Failed open csv file " + pathtocsv);

  LineReader reader(fd);
  std::string line;
  for (size_t n = 1;; ++n) {
    LineReader::Status status = reader.next(line);
    if (status == LineReader::Status::End) break;
    // Loading only part of the table would lose the rest at the next save.
    if (status == LineReader::Status::TooLong)
      loger.Fatal("Database line " + lineNo(n) + " is longer than 65536 bytes");
    if (status == LineReader::Status::ReadError)
      loger.Fatal("Failed read csv file " + pathtocsv + " Line " + lineNo(n) + " " +
                  sysError("read", pathtocsv, reader.error()));
    loadLine(line, n, table, loger);
  }
  ::close(fd);
  return table;
}

// The new content goes to a temporary file that is renamed over the old
// one only once it is complete and on disk, so a failed save (or a crash
// during one) leaves the previous database in place.
void savedb(std::string_view requestor, const std::string& pathtocsv,
            const myloger::Loger& loger) {
  size_t count = 0;
  {
    std::lock_guard<std::mutex> saving(saveLock);

    TempFile tmp;
    const char* op = "";
    if (int err = createTemp(pathtocsv, tmp, &op))
      loger.Fatal("Failed to create cvs file " + pathtocsv + " Last error " +
                  sysError(op, pathtocsv, err));

    std::string buffer;
    buffer.reserve(2 * kWriteBuffer);
    {
      std::shared_lock<std::shared_mutex> reading(locker);
      for (const auto& [ip, rec] : ipdb) {
        const size_t lineStart = buffer.size();
        appendRecordLine(buffer, rec);
        buffer += '\n';
        // Write out whenever the buffer is full, as a buffered writer would.
        if (buffer.size() >= kWriteBuffer) {
          if (int err = myloger::writeAll(tmp.fd, buffer)) {
            const std::string line = buffer.substr(lineStart, buffer.size() - lineStart - 1);
            loger.Error("Failed write line \"" + line + "\" to csv");
            tmp.fail(loger, "Last error " + sysError("write", pathtocsv, err));
          }
          buffer.clear();
        }
        ++count;
      }
    }

    if (int err = myloger::writeAll(tmp.fd, buffer))
      tmp.fail(loger, "Last error " + sysError("write", pathtocsv, err));
    if (::fsync(tmp.fd) != 0)
      tmp.fail(loger, "Last error " + sysError("fsync", pathtocsv, errno));
    int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0) tmp.fail(loger, "Last error " + sysError("close", pathtocsv, errno));
    if (::rename(tmp.path.c_str(), pathtocsv.c_str()) != 0)
      tmp.fail(loger, "Last error " + sysError("rename", pathtocsv, errno));

    // Make the rename itself durable; the new content is in place either way.
    std::string dir = pathtocsv.substr(0, pathtocsv.rfind('/') + 1);
    int dirfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
      ::fsync(dirfd);
      ::close(dirfd);
    }
  }
  loger.Debug(std::string(requestor) + " save in \"" + pathtocsv + "\" " + std::to_string(count) +
              " records");
}

}  // namespace manager
