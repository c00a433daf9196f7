/*
 * Keeps saved window counts in a map by rule identity and converts them to and from a text file. A
 * "rule ID FINDTIME" line opens a rule, and the lines after it hold an address and its WALL:COUNT
 * hits. load replaces the whole map, take moves one rule's counts out, put hands them back and
 * save writes what is there at that moment. Counts taken and not yet put back are therefore absent
 * from a save. One mutex guards the map, the path and the existed flag.
 */
#include "monitor/windowstore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/io.h"

namespace monitor {

namespace {

// FNV-1a: stable from one build to the next, which std::hash is not bound to be.
uint64_t fnv1a(std::string_view text, uint64_t h = 14695981039346656037ull) {
  // Passing an earlier result as h continues that hash, so chained calls hash the pieces as one
  // text.
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool number(std::string_view text, int64_t& out) {
  // The whole text must be digits with an optional minus: "12x" stops at the x and fails, as do an
  // empty text and a value beyond int64_t.
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// "WALL:COUNT"
bool hit(std::string_view word, SavedHit& h) {
  const size_t colon = word.find(':');
  return colon != std::string_view::npos && number(word.substr(0, colon), h.wall) &&
         number(word.substr(colon + 1), h.count) && h.count > 0;
}

// One line of the file into the rule being read; false when it makes no sense.
bool readLine(const std::string& line, std::map<std::string, int64_t>& findTimes,
              std::string& current, std::map<std::string, SavedCounts>& counts) {
  std::istringstream in(line);
  std::string first;
  in >> first;
  if (first == "rule") {
    std::string id, findTime;
    int64_t seconds = 0;
    if (!(in >> id >> findTime) || !number(findTime, seconds) || seconds <= 0) return false;
    current = id;
    findTimes[id] = seconds;
    return true;
  }
  if (current.empty()) return false;
  // The entry is made before its hits are read; one left without hits is erased by dropOld in
  // load.
  std::vector<SavedHit>& hits = counts[current][first];
  for (std::string word; in >> word;) {
    SavedHit h;
    if (!hit(word, h)) return false;
    hits.push_back(h);
  }
  // FindWindow::restore needs oldest first: it folds a hit that is not later than the one before
  // into that one.
  std::sort(hits.begin(), hits.end(),
            [](const SavedHit& a, const SavedHit& b) { return a.wall < b.wall; });
  return !hits.empty();
}

}  // namespace

std::string windowIdentity(const std::string& key, const conf::LogfileRule& rule) {
  uint64_t h = fnv1a(key);
  // The NUL between parts keeps their borders in the hash, so "ab" with "c" differs from "a" with
  // "bc".
  for (const std::string* part : {&rule.Error, &rule.Exclude, &rule.IP})
    h = fnv1a(*part, fnv1a(std::string_view("\0", 1), h));
  h = fnv1a(std::to_string(rule.FindTime), fnv1a(std::string_view("\0", 1), h));
  // Sixteen hex digits and the terminator; without blanks, the identity reads back as one word.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

void WindowStore::load(const std::string& path, int64_t wallNow, const logging::Logger& logger) {
  std::lock_guard<std::mutex> hold(mu_);
  path_ = path;
  rules_.clear();
  std::ifstream in(path);
  // Lets save overwrite an existing file even when no counts remain, so old ones do not come back
  // at the next load.
  existed_ = static_cast<bool>(in);
  if (!in) {
    if (errno != ENOENT)
      logger.Warn("Cannot read findtime counts " + logging::quote(path) + " - " +
                  common::errorText(errno) + "; counting afresh");
    return;
  }
  std::map<std::string, int64_t> findTimes;
  std::map<std::string, SavedCounts> counts;
  std::string current;
  size_t bad = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (!readLine(line, findTimes, current, counts)) ++bad;
  }
  if (bad > 0)
    logger.Warn("Findtime counts " + logging::quote(path) + ": " + std::to_string(bad) +
                " lines not understood, left out");
  size_t addresses = 0;
  for (auto& [id, c] : counts) {
    // The findtime is there for each id, because readLine sets current only together with it.
    dropOld(c, findTimes[id], wallNow);
    addresses += c.size();
    if (!c.empty()) rules_[id] = Rule{findTimes[id], std::move(c)};
  }
  logger.Debug("Load findtime counts of " + std::to_string(addresses) + " addresses from " +
               logging::quote(path));
}

common::Status WindowStore::save() const {
  std::string text = "# ulvo: the counts of the rules with findtime, read at start\n";
  std::string path;
  {
    // The lock covers only building the text, so take and put do not wait for the disk.
    std::lock_guard<std::mutex> hold(mu_);
    if (path_.empty() || (rules_.empty() && !existed_)) return common::Status::success();
    path = path_;
    for (const auto& [id, rule] : rules_) {
      text += "rule " + id + " " + std::to_string(rule.findTime) + "\n";
      for (const auto& [key, hits] : rule.counts) {
        text += key;
        for (const SavedHit& h : hits)
          text += " " + std::to_string(h.wall) + ":" + std::to_string(h.count);
        text += '\n';
      }
    }
  }
  // As the database: complete and on disk before it replaces the old file.
  std::string tmp = path + ".tmp-XXXXXX";
  // The temporary file lies in the target's directory, since rename cannot cross file systems.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return common::fail("create " + tmp + ": " + common::errorText(errno));
  int err = common::writeAll(fd, text);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // close runs even after a failure, but the first error is the one reported, and rename happens
  // only when all before it succeeded.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return common::fail("write " + path + ": " + common::errorText(err));
  }
  return common::Status::success();
}

SavedCounts WindowStore::take(const std::string& id, int64_t findTime, int64_t wallNow) {
  std::lock_guard<std::mutex> hold(mu_);
  auto it = rules_.find(id);
  if (it == rules_.end()) return {};
  SavedCounts counts = std::move(it->second.counts);
  rules_.erase(it);
  // Time has passed since the counts were stored: with findTime 600 and wallNow 1000, a hit at 400
  // goes and one at 401 stays.
  dropOld(counts, findTime, wallNow);
  return counts;
}

void WindowStore::put(const std::string& id, int64_t findTime, SavedCounts counts) {
  std::lock_guard<std::mutex> hold(mu_);
  // An empty window removes its entry, so save writes no rule line without addresses.
  if (counts.empty()) {
    rules_.erase(id);
    return;
  }
  rules_[id] = Rule{findTime, std::move(counts)};
}

}  // namespace monitor
