#include "manager/ipdb.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/io.h"
#include "common/lines.h"
#include "common/number.h"
#include "conf/conf.h"
#include "logging/contract.h"
#include "manager/datetime.h"

namespace manager {

namespace {

// Lines go to the file through a buffer of this size.
constexpr size_t kWriteBuffer = 4096;

// About the shortest line the daemon writes: an IPv4 address, two date-times
// in UTC, a rule of one letter.
constexpr size_t kShortestLine = 60;

// "op path: reason", the form in which system errors reach the log.
std::string sysError(const char* op, const std::string& path, int errnum) {
  return std::string(op) + " " + path + ": " + common::errorText(errnum);
}

// The fields of a line: the first eight, and how many there are.
struct Fields {
  std::array<std::string_view, 8> f;
  size_t count = 0;
};
Fields splitFields(std::string_view line) {
  Fields fields;
  for (;;) {
    size_t semi = line.find(';');
    if (fields.count < fields.f.size()) fields.f[fields.count] = line.substr(0, semi);
    ++fields.count;
    if (semi == std::string_view::npos) return fields;
    line.remove_prefix(semi + 1);
  }
}

void appendNumber(std::string& out, int64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Appends the database line of a record, without its line end. The save
// builds its whole buffer this way, without a string per line or field.
void appendRecordLine(std::string& out, std::string_view ip, const IPRecord& rec) {
  appendField(out, ip);
  out += ';';
  appendDateField(out, rec, RecordTexts::kFirst);
  out += ';';
  appendDateField(out, rec, RecordTexts::kLast);
  out += ';';
  appendNumber(out, rec.lastts);
  out += ';';
  appendNumber(out, rec.counter);
  out += ';';
  out += rec.blocked ? "true" : "false";
  if (rec.blocked) {
    std::string_view own = rec.texts.get(RecordTexts::kBlock);
    if (own.data()) out += own;
  }
  out += ';';
  appendField(out, rule(rec));
  out += ';';
  std::string_view host = rec.texts.get(RecordTexts::kHost);
  appendField(out, host.data() ? host : "-");
}

std::string lineNo(size_t n) { return std::to_string(n); }

// The temporary files of saves (see createTemp): "ipdb.csv.tmp-PID-N".
bool isTempName(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || !name.substr(base.size()).starts_with(".tmp-")) return false;
  name.remove_prefix(base.size() + 5);
  auto digits = [&name] {
    size_t n = 0;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
    name.remove_prefix(n);
    return n > 0;
  };
  if (!digits() || !name.starts_with('-')) return false;
  name.remove_prefix(1);
  return digits() && name.empty();
}

}  // namespace

common::Status loadLine(std::string_view line, size_t n, Table& table,
                        const logging::Logger& logger) {
  const Fields fields = splitFields(line);
  if (fields.count != 8)
    return common::fail(contract::kBadFieldCount + std::to_string(fields.count) +
                        contract::kDotLine + lineNo(n));
  const std::array<std::string_view, 8>& f = fields.f;
  std::string ip(f[0]);
  if (f[1].empty())
    return common::fail(contract::kEmptyFirst + ip + contract::kDotLine + lineNo(n));
  if (f[2].empty()) return common::fail(contract::kEmptyLast + ip + contract::kDotLine + lineNo(n));

  IPRecord rec;
  setFirstdt(rec, f[1]);
  setLastdt(rec, f[2]);
  if (!common::parseNumber(f[3], &rec.lastts))
    return common::fail(contract::kBadTimestamp + std::string(f[3]) + contract::kIp + ip +
                        contract::kDotLine + lineNo(n));
  if (!common::parseNumber(f[4], &rec.counter)) {
    logger.Error(contract::kBadCounter + std::string(f[4]) + contract::kIp + ip +
                 contract::kSetCounter1 + lineNo(n));
    rec.counter = 1;
  }
  bool blocked = true;
  // "true@END[:PORTS]": a block with an end and ports of its own.
  const size_t at = f[5].find('@');
  std::optional<BlockTerms> terms;
  if (at != std::string_view::npos) terms = parseBlockSuffix(f[5].substr(at));
  if (!conf::boolWord(f[5].substr(0, at), &blocked) || (at != std::string_view::npos && !terms)) {
    logger.Error(contract::kBadBlocked + ip + contract::kSetTrue + lineNo(n));
    blocked = true;
    terms.reset();
  }
  rec.blocked = blocked;
  if (f[6].empty()) {
    logger.Error(contract::kEmptyRule + ip + contract::kSetUnknownRule + lineNo(n));
    setRule(rec, contract::kUnknownRule);
  } else {
    setRule(rec, f[6]);
  }
  setHostname(rec, f[7]);
  if (terms && blocked) setBlockTerms(rec, *terms);
  table.insert_or_assign(f[0], std::move(rec));
  return common::Status::success();
}

namespace {

// The new database file being written next to the old one. On any failure
// it is removed, so the old file stays as it was.
struct TempFile {
  std::string path;
  int fd = -1;

  common::Error fail(std::string msg) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(path.c_str());
    return common::fail(std::move(msg));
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

std::string recordLine(std::string_view ip, const IPRecord& rec) {
  std::string line;
  appendRecordLine(line, ip, rec);
  return line;
}

common::Result<Table> loadTable(const std::string& pathtocsv, const logging::Logger& logger) {
  struct stat st {};
  if (::stat(pathtocsv.c_str(), &st) != 0) {
    // No O_TRUNC: should the query have failed for another reason than a
    // missing file, an existing file keeps its content.
    int fd = ::open(pathtocsv.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return common::fail(contract::kFailedCreateCsv + pathtocsv);
    ::close(fd);
  }

  // Without waiting: a FIFO would hold the start until someone writes to it.
  int fd = ::open(pathtocsv.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return common::fail(contract::kFailedOpenCsv + pathtocsv);
  // A directory fails at its first read, as it always has.
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return common::fail(contract::kFailedOpenCsv + pathtocsv + " - not a regular file");
  }
  Table table;
  // Room for the records a file of this size holds with lines as short as
  // the daemon writes them: the array never moves while the file loads, and
  // the room a file of longer lines leaves unused is never touched.
  if (S_ISREG(st.st_mode)) table.reserve(static_cast<size_t>(st.st_size) / kShortestLine);
  common::Status loaded;
  common::OwnedLineReader lines(fd);
  std::string_view line;
  for (size_t n = 1; loaded.ok(); ++n) {
    common::LineReader::Status status = lines.reader.next(line);
    if (status == common::LineReader::Status::End) break;
    // Loading only part of the table would lose the rest at the next save.
    if (status == common::LineReader::Status::TooLong)
      loaded = common::fail("Database line " + lineNo(n) + " is longer than 65536 bytes");
    else if (status == common::LineReader::Status::ReadError)
      loaded = common::fail(contract::kFailedReadCsv + pathtocsv + contract::kLine + lineNo(n) +
                            " " + sysError("read", pathtocsv, lines.reader.error()));
    else
      loaded = loadLine(line, n, table, logger);
  }
  ::close(fd);
  if (!loaded.ok()) return common::fail(loaded.error());
  return table;
}

size_t removeStaleTemps(const std::string& pathtocsv, const logging::Logger& logger) {
  const size_t slash = pathtocsv.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : pathtocsv.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? pathtocsv : pathtocsv.substr(slash + 1);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t removed = 0;
  while (dirent* e = ::readdir(d)) {
    if (!isTempName(e->d_name, base)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) {
      ++removed;
    } else {
      const int err = errno;
      logger.Warn("Failed remove stale temporary file " +
                  logging::quote(pathtocsv.substr(0, slash + 1) + e->d_name) + " " +
                  common::errorText(err));
    }
  }
  ::closedir(d);
  if (removed > 0)
    logger.Info("Removed " + std::to_string(removed) + " stale temporary files " +
                logging::quote(pathtocsv + ".tmp-*"));
  return removed;
}

// The new content goes to a temporary file that is renamed over the old
// one only once it is complete and on disk, so a failed save (or a crash
// during one) leaves the previous database in place.
common::Status saveTable(const Table& table, std::string_view requestor,
                         const std::string& pathtocsv, const logging::Logger& logger) {
  TempFile tmp;
  const char* op = "";
  if (int err = createTemp(pathtocsv, tmp, &op))
    return common::fail(contract::kFailedCreateCvs + pathtocsv + contract::kLastError +
                        sysError(op, pathtocsv, err));

  std::string buffer;
  buffer.reserve(2 * kWriteBuffer);
  for (const auto& [ip, rec] : table) {
    const size_t lineStart = buffer.size();
    appendRecordLine(buffer, ip, rec);
    buffer += '\n';
    // Write out whenever the buffer is full, as a buffered writer would.
    if (buffer.size() >= kWriteBuffer) {
      if (int err = common::writeAll(tmp.fd, buffer)) {
        const std::string line = buffer.substr(lineStart, buffer.size() - lineStart - 1);
        logger.Error(contract::kFailedWriteLine + line + contract::kToCsv);
        return tmp.fail("Last error " + sysError("write", pathtocsv, err));
      }
      buffer.clear();
    }
  }

  if (int err = common::writeAll(tmp.fd, buffer))
    return tmp.fail("Last error " + sysError("write", pathtocsv, err));
  if (::fsync(tmp.fd) != 0) return tmp.fail("Last error " + sysError("fsync", pathtocsv, errno));
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return tmp.fail("Last error " + sysError("close", pathtocsv, errno));
  if (::rename(tmp.path.c_str(), pathtocsv.c_str()) != 0)
    return tmp.fail("Last error " + sysError("rename", pathtocsv, errno));

  // Make the rename itself durable; the new content is in place either way.
  std::string dir = pathtocsv.substr(0, pathtocsv.rfind('/') + 1);
  int dirfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  logger.Debug(std::string(requestor) + contract::kSaveIn + pathtocsv + contract::kQuoteBlank +
               std::to_string(table.size()) + contract::kRecords);
  return common::Status::success();
}

}  // namespace manager
