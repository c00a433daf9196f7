// Drop-ins: CONFIGDIR/conf.d/*.xml laid over config.xml, so that an
// administrator changes what he needs in a file of his own and the
// package's config.xml stays as shipped.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/io.h"
#include "conf/conf.h"
#include "conf/decode.h"

namespace conf {

namespace {

constexpr std::string_view kSuffix = ".xml";

bool isDropInName(std::string_view name) {
  return name.size() > kSuffix.size() && name.ends_with(kSuffix) && name[0] != '.';
}

// The drop-ins' names in byte order; none without the directory. Fails on
// a directory that is there but cannot be listed (or is no directory).
common::Result<std::vector<std::string>> dropInNames(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d && errno == ENOENT) return names;
  if (!d)
    return common::fail("Failed read configuration directory " + logging::quote(path) + " - " +
                        common::errorText(errno));
  while (dirent* e = ::readdir(d))
    if (isDropInName(e->d_name)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A rule's name: a rule that names only its filter takes the filter's.
const std::string& keyOf(const HoneypotRule& r) { return r.Name; }
const std::string& keyOf(const LogfileRule& r) { return r.Name.empty() ? r.Filter : r.Name; }
const std::string& keyOf(const BlockList& l) { return l.Name; }
const std::string& keyOf(const notify::Target& t) { return t.Name; }

// The element's own name: "timesmax" of "logmonitor/logfilerule/timesmax".
std::string_view elementOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// Lays the drop-in's rules of one list over cfg's: an entry that names a
// rule of the list changes, in every rule of that name, the elements it
// gives and no other; an entry that names none (or no name) is added.
template <auto List>
void mergeRules(Config& cfg, const DropIn& in, int list, const std::string& origin,
                const std::string& kind, std::vector<std::string>& changes) {
  const auto& entries = in.decoded.config.*List;
  for (size_t k = 0; k < entries.size(); ++k) {
    const std::string key = keyOf(entries[k]);
    // The elements that name the rule are no change of it.
    const bool byFilter = entries[k].Name.empty();
    std::vector<std::string_view> changed;
    bool named = false;
    for (auto& rule : cfg.*List) {
      if (key.empty() || keyOf(rule) != key) continue;
      named = true;
      Config one;  // the table's rows write into the last rule of a list
      (one.*List).push_back(std::move(rule));
      changed.clear();
      for (const GivenField& g : in.given) {
        if (g.list != list || g.entry != k) continue;
        const std::string_view element = elementOf(g.row->path);
        if (element == "name" || (byFilter && element == "filter")) continue;
        g.row->store(one, g.text);  // accepted once already, when the drop-in was decoded
        (one.*List).back().Origin[std::string(g.row->path)] = origin;
        if (std::find(changed.begin(), changed.end(), element) == changed.end())
          changed.push_back(element);
      }
      rule = std::move((one.*List).back());
    }
    if (!named) {
      (cfg.*List).push_back(entries[k]);
      (cfg.*List).back().AddedBy = origin;
      changes.push_back("new " + kind + " " + logging::quote(key));
      continue;
    }
    std::string text = kind + " " + logging::quote(key) + ":";
    for (size_t i = 0; i < changed.size(); ++i) (text += i ? ", " : " ") += changed[i];
    changes.push_back(changed.empty() ? text + " no change" : text);
  }
}

void mergeDropIn(Config& cfg, const DropIn& in, const std::string& origin) {
  DropInRead read{origin, {}};
  for (const GivenField& g : in.given) {
    if (g.list >= 0) continue;
    g.row->store(cfg, g.text);
    cfg.SettingOrigin[std::string(g.row->path)] = origin;
    read.changes.emplace_back(g.row->path);
  }
  mergeRules<&Config::Honeypot>(cfg, in, kHoneypotList, origin, "honeypot rule", read.changes);
  mergeRules<&Config::LogMonitor>(cfg, in, kLogfileList, origin, "log-file rule", read.changes);
  mergeRules<&Config::BlockLists>(cfg, in, kBlockListList, origin, "block list", read.changes);
  mergeRules<&Config::Notify>(cfg, in, kNotifyList, origin, "notify target", read.changes);
  cfg.DropIns.push_back(std::move(read));
}

}  // namespace

common::Status readDropIns(const std::string& dir, Config& cfg, Notes& notes,
                           std::vector<std::string>& unknown) {
  const std::string path = dir + "/" + kDropInDir;
  common::Result<std::vector<std::string>> names = dropInNames(path);
  if (!names.ok()) return common::fail(names.error());
  for (const std::string& name : names.value()) {
    const std::string file = path + "/" + name;
    const std::string origin = std::string(kDropInDir) + "/" + name;
    // Following a link, as config.xml's own read does; a directory named
    // so is a mistake to say, not a drop-in to pass over.
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return common::fail("Failed read config file " + logging::quote(file) +
                          " - not a regular file");
    common::Result<DropIn> in = decodeDropIn(file);
    if (!in.ok()) return common::fail(in.error());
    for (const std::string& element : in->decoded.unknown)
      unknown.push_back(origin + ":" + element);
    mergeDropIn(cfg, in.value(), origin);
    notes.push_back({Note::Debug, "Read drop-in " + file});
  }
  return common::Status::success();
}

}  // namespace conf
