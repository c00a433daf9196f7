/*
 * Turns filter files into checked Filter values and copies their patterns into log rules.
 * applyFilter asks findFilter, which picks the first directory holding the file and hands it to
 * readFilter; listFilters walks the same kind of directory list and calls readFilter for each name
 * it keeps. readFilter decodes first and then checks in a fixed order, since its later steps rely
 * on the earlier ones. No result is cached here, so each lookup goes to the disk again.
 */
#include "conf/filter.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>

#include "common/journalmatch.h"
#include "common/pattern.h"
#include "conf/decode.h"

#ifndef ULVO_FILTER_DIR
// Used when the build does not define the macro itself; the environment variable of the same name
// still goes before it at run time.
#define ULVO_FILTER_DIR "/usr/local/share/ulvo/filters"
#endif

namespace conf {

const char* installedFilterDir() {
  // A variable that is set but empty counts as not set. The pointer may lead into the environment,
  // so a caller that keeps the text past a later setenv has to copy it.
  const char* dir = getenv("ULVO_FILTER_DIR");
  return dir && *dir ? dir : ULVO_FILTER_DIR;
}

std::vector<std::string> filterDirs(const std::string& dir) {
  return {dir + "/filters", installedFilterDir()};
}

bool validFilterName(const std::string& name) {
  // Neither "/" nor "." is accepted, so a name joined to a directory stays a plain file of it:
  // "../x" is refused, "sshd-2" passes.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

namespace {

constexpr std::string_view kSuffix = ".xml";

// A pattern of the filter that does not compile, or "" when all do.
std::string brokenPattern(const Filter& f) {
  // Compiles only to learn whether it works; the compiled pattern is dropped.
  auto broken = [](const std::string& text) { return !common::compilePattern(text).ok(); };
  for (size_t i = 0; i < f.Errors.size(); ++i)
    if (broken(f.Errors[i])) return "<error> number " + std::to_string(i + 1);
  if (broken(f.Exclude)) return "<exclude>";
  if (broken(f.IP)) return "<ip>";
  return "";
}

}  // namespace

common::Result<Filter> readFilter(const std::string& path) {
  common::Result<Filter> decoded = decodeFilterFile(path);
  if (!decoded.ok()) return decoded;
  Filter f = std::move(decoded).value();
  f.Path = path;
  std::string_view base = path;
  // With a slash, "/etc/f/sshd.xml" becomes "sshd.xml" and then "sshd"; without one rfind gives
  // npos and nothing is cut.
  base.remove_prefix(base.rfind('/') == std::string_view::npos ? 0 : base.rfind('/') + 1);
  if (base.ends_with(kSuffix)) base.remove_suffix(kSuffix.size());
  f.Name = base;

  const std::string what = "Invalid filter " + logging::quote(path) + ": ";
  if (!validFilterName(f.Name))
    return common::fail(what + "a filter's name is lower-case letters, digits and -");
  // The pairs hold pointers into f, so the trimmed text is written back to the filter and not to a
  // copy.
  for (auto [text, element] : {std::pair{&f.Service, "service"}, std::pair{&f.Log, "log"},
                               std::pair{&f.Description, "description"}}) {
    *text = std::string(trimSpace(*text));
    if (text->empty()) return common::fail(what + "missing <" + element + ">");
    if (text->find('\n') != std::string::npos)
      return common::fail(what + "<" + element + "> must be one line");
  }
  // Only the form of the name and a reference to itself are checked; whether the other filter
  // exists is not looked up here.
  if (!f.VariantOf.empty() && (!validFilterName(f.VariantOf) || f.VariantOf == f.Name))
    return common::fail(what + "<variantof> names another filter");
  for (std::string& v : f.Versions) {
    v = std::string(trimSpace(v));
    if (v.empty() || v.find('\n') != std::string::npos)
      return common::fail(what + "a <version> is one line, not empty");
  }
  if (f.Errors.empty()) return common::fail(what + "missing <error>");
  for (const std::string& e : f.Errors)
    if (e.empty()) return common::fail(what + "an empty <error>");
  if (f.IP.empty()) return common::fail(what + "missing <ip>");
  // Has to come before the group count below, which takes value() of the compiled IP pattern
  // without asking whether it compiled.
  if (std::string broken = brokenPattern(f); !broken.empty())
    return common::fail(what + "invalid pattern in " + broken);
  // Groups written (?:...) do not capture and so do not count: "(?:from) \S+" has none and is
  // refused.
  if (common::compilePattern(f.IP).value()->NumberOfCapturingGroups() < 1)
    return common::fail(what + "<ip> has no group to take the address from");
  // The parsed matches are thrown away; the filter keeps the journal text as it was written.
  if (!f.Journal.empty()) {
    common::Result<common::JournalMatches> matches = common::parseJournalMatches(f.Journal);
    if (!matches.ok()) return common::fail(what + matches.error());
  }
  return f;
}

common::Result<Filter> findFilter(const std::string& name, const std::vector<std::string>& dirs) {
  std::string searched;
  for (const std::string& dir : dirs) searched += (searched.empty() ? "" : ", ") + dir;
  // Checked before a path is built from the name.
  if (!validFilterName(name))
    return common::fail("Invalid filter name " + logging::quote(name) +
                        " - lower-case letters, digits and -");
  for (const std::string& dir : dirs) {
    const std::string path = dir + "/" + name + std::string(kSuffix);
    // The first file found decides even when it is broken: its error is returned and later
    // directories are not tried.
    if (exists(path)) return readFilter(path);
  }
  return common::fail("Unknown filter " + logging::quote(name) + " - searched " + searched);
}

std::vector<Filter> listFilters(const std::vector<std::string>& dirs,
                                std::vector<std::string>* errors) {
  std::map<std::string, Filter> byName;
  for (const std::string& dir : dirs) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view file = e->d_name;
      if (!file.ends_with(kSuffix)) continue;
      std::string name(file.substr(0, file.size() - kSuffix.size()));
      if (validFilterName(name) && !byName.count(name)) names.push_back(std::move(name));
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the order of the reported errors repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      common::Result<Filter> f = readFilter(dir + "/" + name + std::string(kSuffix));
      if (f.ok()) {
        byName.emplace(name, std::move(f).value());
      } else if (errors) {
        // With a null errors the file is left out of the result without a word.
        errors->push_back(f.error());
      }
    }
  }
  std::vector<Filter> all;
  // The map is walked in key order, which is what sorts the result by name across the directories.
  for (auto& [name, f] : byName) all.push_back(std::move(f));
  return all;
}

std::string joinedErrors(const std::vector<std::string>& errors) {
  // A single pattern is passed on unwrapped. Several are each put in a group so that an
  // alternation inside one stays its own: "a|b" and "c" give "(?:a|b)|(?:c)". An empty list gives
  // an empty text.
  if (errors.size() == 1) return errors.front();
  std::string joined;
  for (const std::string& e : errors) joined += (joined.empty() ? "(?:" : "|(?:") + e + ")";
  return joined;
}

common::Status applyFilter(LogfileRule& rule, const std::vector<std::string>& dirs) {
  if (rule.Filter.empty()) return common::Status::success();
  common::Result<Filter> found = findFilter(rule.Filter, dirs);
  if (!found.ok()) {
    const std::string& name = rule.Name.empty() ? rule.Filter : rule.Name;
    return common::fail("Invalid configuration. In rule " + logging::quote(name) + " " +
                        found.error());
  }
  const Filter& f = found.value();
  if (rule.Name.empty()) rule.Name = f.Name;
  if (rule.Error.empty()) rule.Error = joinedErrors(f.Errors);
  if (rule.Exclude.empty()) rule.Exclude = f.Exclude;
  if (rule.IP.empty()) rule.IP = f.IP;
  // The log source is taken as a whole: a rule with a logpath of its own does not also get the
  // filter's journal, and the other way round.
  if (rule.LogPath.empty() && rule.Journal.empty()) {
    if (!f.Journal.empty()) {
      rule.Journal = f.Journal;
    } else {
      rule.LogPath = f.LogPath;
    }
  }
  return common::Status::success();
}

}  // namespace conf
