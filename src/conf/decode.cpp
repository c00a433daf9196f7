// The reading half of the loader: the files a configuration consists of,
// and config.xml decoded into a Config.
#include "conf/decode.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/number.h"
#include "common/utf8.h"
#include "logging/contract.h"

namespace conf {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int openInput(const std::string& path, bool* regular, bool* directory) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  *regular = S_ISREG(st.st_mode);
  *directory = S_ISDIR(st.st_mode);
  return fd;
}

namespace {

// Reads into buf until it is full or the file ends; the count, or -1 after
// a read error.
ssize_t readFull(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Byte length of the white-space character that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto byte = [&](size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  unsigned b0 = byte(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // NEL, NBSP
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    unsigned b2 = byte(2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAt(s, 0)) s.remove_prefix(n);
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
      if (spaceAt(s, s.size() - k) == k) {
        s.remove_suffix(k);
        again = true;
        break;
      }
    }
  }
  return s;
}

namespace {

// ---------------------------------------------------------------------------
// Field values of the document. An element without text gives false or 0;
// any other text must be one of the accepted words or a decimal integer.

bool parseBool(const std::string& text, bool* value) {
  if (text.empty()) {
    *value = false;
    return true;
  }
  return boolWord(trimSpace(text), value);
}

bool parseInt(const std::string& text, int64_t* value) {
  if (text.empty()) {
    *value = 0;
    return true;
  }
  return common::parseNumber(trimSpace(text), value);
}

// ---------------------------------------------------------------------------
// The XML reader. Elements are matched by their exact path below the root
// (whose name does not matter); everything else, and every attribute, is
// passed over. A text field is the character data directly inside its
// element; when a field element appears twice, the last one wins.

// The elements a document may give, by their path below the root: the
// fields and the lists of a configuration, and of a filter. A new setting
// is one line in its table (and a member of its struct).
template <typename T>
bool storeText(T& field, const std::string& text) {
  if constexpr (std::is_same_v<T, bool>)
    return parseBool(text, &field);
  else if constexpr (std::is_same_v<T, int64_t>)
    return parseInt(text, &field);
  else if constexpr (std::is_same_v<T, std::optional<int64_t>>)
    return parseInt(text, &field.emplace());
  else
    return (field = text, true);
}

// A member of Settings, or a member of one of its members:
// setting<&Settings::Fleet, &fleet::FleetSettings::url>.
template <auto... Path>
bool setting(Config& cfg, const std::string& text) {
  return storeText((cfg.Settings.*....*Path), text);
}

// A field of the last rule of a list.
template <auto List, auto Member>
bool ruleField(Config& cfg, const std::string& text) {
  return storeText((cfg.*List).back().*Member, text);
}

// A setting as a text that differs when the setting does (a reload
// compares them); restart rows show it in their refusal, so a switch reads
// "on" or "off".
std::string shown(bool v) { return v ? "on" : "off"; }
std::string shown(int64_t v) { return std::to_string(v); }
std::string shown(const std::string& v) { return v; }
std::string shown(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : ""; }

template <auto... Path>
std::string settingText(const Config& cfg) {
  return shown((cfg.Settings.*....*Path));
}

// Every entry's field, each with its length, so that neither the count of
// entries nor the field's text can change unseen.
template <auto List, auto Member>
std::string ruleText(const Config& cfg) {
  std::string s;
  for (const auto& entry : cfg.*List) {
    const std::string t = shown(entry.*Member);
    s += std::to_string(t.size()) + ":" + t;
  }
  return s;
}

// A field of the block policy of the last rule of a list, and the texts of
// every entry's.
template <auto List, auto Member>
bool rulePolicy(Config& cfg, const std::string& text) {
  return storeText((cfg.*List).back().Policy.*Member, text);
}
// Only the rules that give the element, by name: rules coming and going
// without one change no policy.
template <auto List, auto Member>
std::string rulePolicyText(const Config& cfg) {
  std::string s;
  for (const auto& entry : cfg.*List) {
    const std::string& t = entry.Policy.*Member;
    if (t.empty()) continue;
    s += std::to_string(entry.Name.size()) + ":" + entry.Name + std::to_string(t.size()) + ":" + t;
  }
  return s;
}

std::string controlSocketText(const Config& cfg) {
  return cfg.Settings.ControlSocket.value_or(kDefaultControlSocket);
}
// The path the loader made of the setting; a configuration that did not
// go through the loader has only the setting.
std::string dataFileText(const Config& cfg) {
  return cfg.Common.DataFile.empty() ? cfg.Settings.Database : cfg.Common.DataFile;
}
std::string trustedIPText(const Config& cfg) { return cfg.Common.TrustedIP; }
// The notify targets' secrets as the load read them, so that a changed
// token file is a change; only ever compared, never shown.
std::string notifySecretsText(const Config& cfg) {
  std::string s;
  for (const notify::Target& t : cfg.Notify) s += std::to_string(t.secret.size()) + ":" + t.secret;
  return std::to_string(std::hash<std::string>{}(s));
}
// A new key or trusted nodes' file changes the fleet as a new path does.
std::string signKeyText(const Config& cfg) {
  const fleet::FleetSettings& f = cfg.Settings.Fleet;
  return f.signKey + "\n" + f.signKeyFile;
}
std::string nodeKeysText(const Config& cfg) {
  const fleet::FleetSettings& f = cfg.Settings.Fleet;
  return std::to_string(f.nodeKeys.size()) + ":" + f.nodeKeys + f.nodeKeysRead;
}
std::string trustedDNSText(const Config& cfg) { return cfg.Common.TrustedDNS; }
std::string trustedNetworksText(const Config& cfg) {
  std::string s;
  for (const common::Network& n : cfg.Common.TrustedNetworks) s += common::networkText(n) + "\n";
  return s;
}

// The fields of a document's target: the settings table's rows for a
// configuration, plain fields for a filter.
template <typename Target>
struct FieldDef {
  std::string_view path;
  bool (*store)(Target& target, const std::string& text);
};
template <typename Target>
struct FieldOf {
  using type = FieldDef<Target>;
};
template <>
struct FieldOf<Config> {
  using type = SettingRow;
};
template <typename Target>
using Field = typename FieldOf<Target>::type;

// Elements that open a new entry of a list.
template <typename Target>
struct ListDef {
  std::string_view path;
  void (*open)(Target& target);
};

template <typename Target>
struct Schema {
  std::span<const Field<Target>> fields;
  std::span<const ListDef<Target>> lists;
};

constexpr auto kHoneypots = &Config::Honeypot;
constexpr auto kLogRules = &Config::LogMonitor;
constexpr auto kLists = &Config::BlockLists;
constexpr auto kNotify = &Config::Notify;
constexpr auto kFleet = &Settings::Fleet;
using FS = fleet::FleetSettings;
using HR = HoneypotRule;
using LR = LogfileRule;
using BL = BlockList;
using NT = notify::Target;

// The settings table. A new setting is one row here (and a member of its
// struct); its reload class and applier say what a reload does with it.
// The restart rows stand in the order a refusal names them.
const SettingRow kSettingRows[] = {
    {"settings/firewall/mode", setting<&Settings::FirewallMode>,
     settingText<&Settings::FirewallMode>, Reload::restart, Applier::startUp, "firewall mode"},
    {"settings/supportDocker/enable", setting<&Settings::SupportDocker>,
     settingText<&Settings::SupportDocker>, Reload::restart, Applier::startUp, "Docker support"},
    {"settings/ipv6/prefix", setting<&Settings::IPv6Prefix>, settingText<&Settings::IPv6Prefix>,
     Reload::restart, Applier::startUp, "IPv6 prefix"},
    {"settings/database/path", setting<&Settings::Database>, dataFileText, Reload::restart,
     Applier::startUp, "database"},
    {"settings/control/socket", setting<&Settings::ControlSocket>, controlSocketText,
     Reload::restart, Applier::startUp, "control socket"},
    {"settings/control/group", setting<&Settings::ControlGroup>,
     settingText<&Settings::ControlGroup>, Reload::restart, Applier::startUp, "control group"},
    {"settings/metrics/listen", setting<&Settings::MetricsListen>,
     settingText<&Settings::MetricsListen>, Reload::restart, Applier::startUp, "metrics listener"},
    {"settings/log/level", setting<&Settings::LogLevel>, settingText<&Settings::LogLevel>,
     Reload::live, Applier::logger},
    {"trusted-ip.txt", nullptr, trustedIPText, Reload::live, Applier::blocker},
    {"trusted-ip.txt/networks", nullptr, trustedNetworksText, Reload::live, Applier::blocker,
     nullptr,
     "Trusted networks changed: the blocker follows them now, the firewall's own rules for them "
     "at the next restart"},
    {"trusted-dns.txt", nullptr, trustedDNSText, Reload::live, Applier::blocker},
    {"settings/fleet/enable", setting<kFleet, &FS::enable>, settingText<kFleet, &FS::enable>,
     Reload::fleet, Applier::fleet},
    {"settings/fleet/url", setting<kFleet, &FS::url>, settingText<kFleet, &FS::url>, Reload::fleet,
     Applier::fleet},
    {"settings/fleet/credentials", setting<kFleet, &FS::credentials>,
     settingText<kFleet, &FS::credentials>, Reload::fleet, Applier::fleet},
    {"settings/fleet/ca", setting<kFleet, &FS::ca>, settingText<kFleet, &FS::ca>, Reload::fleet,
     Applier::fleet},
    {"settings/fleet/cert", setting<kFleet, &FS::cert>, settingText<kFleet, &FS::cert>,
     Reload::fleet, Applier::fleet},
    {"settings/fleet/key", setting<kFleet, &FS::key>, settingText<kFleet, &FS::key>, Reload::fleet,
     Applier::fleet},
    {"settings/fleet/stream", setting<kFleet, &FS::stream>, settingText<kFleet, &FS::stream>,
     Reload::fleet, Applier::fleet},
    {"settings/fleet/subject", setting<kFleet, &FS::subject>, settingText<kFleet, &FS::subject>,
     Reload::fleet, Applier::fleet},
    {"settings/fleet/node", setting<kFleet, &FS::node>, settingText<kFleet, &FS::node>,
     Reload::fleet, Applier::fleet},
    {"settings/fleet/acceptunban", setting<kFleet, &FS::acceptUnban>,
     settingText<kFleet, &FS::acceptUnban>, Reload::fleet, Applier::fleet},
    {"settings/fleet/signing", setting<kFleet, &FS::signing>, settingText<kFleet, &FS::signing>,
     Reload::fleet, Applier::fleet},
    {"settings/fleet/signkey", setting<kFleet, &FS::signKey>, signKeyText, Reload::fleet,
     Applier::fleet},
    {"settings/fleet/nodekeys", setting<kFleet, &FS::nodeKeys>, nodeKeysText, Reload::fleet,
     Applier::fleet},
    {"settings/fleet/nodelimit", setting<kFleet, &FS::nodeLimit>,
     settingText<kFleet, &FS::nodeLimit>, Reload::fleet, Applier::fleet},
    // Block policy: live, the blocker takes it at reload (a rule keeps its
    // counts whatever its mode becomes).
    {"settings/block/times", setting<&Settings::BlockTimes>, settingText<&Settings::BlockTimes>,
     Reload::live, Applier::policy},
    {"settings/block/forget", setting<&Settings::ForgetAfter>, settingText<&Settings::ForgetAfter>,
     Reload::live, Applier::policy},
    {"settings/block/mode", setting<&Settings::BlockMode>, settingText<&Settings::BlockMode>,
     Reload::live, Applier::policy},
    {"settings/block/ownaddresses", setting<&Settings::OwnAddresses>,
     settingText<&Settings::OwnAddresses>, Reload::live, Applier::policy},
    {"honeypot/honeypotrule/blocktimes", rulePolicy<kHoneypots, &RulePolicyText::BlockTimes>,
     rulePolicyText<kHoneypots, &RulePolicyText::BlockTimes>, Reload::live, Applier::policy},
    {"honeypot/honeypotrule/mode", rulePolicy<kHoneypots, &RulePolicyText::Mode>,
     rulePolicyText<kHoneypots, &RulePolicyText::Mode>, Reload::live, Applier::policy},
    {"honeypot/honeypotrule/ports", rulePolicy<kHoneypots, &RulePolicyText::Ports>,
     rulePolicyText<kHoneypots, &RulePolicyText::Ports>, Reload::live, Applier::policy},
    {"logmonitor/logfilerule/blocktimes", rulePolicy<kLogRules, &RulePolicyText::BlockTimes>,
     rulePolicyText<kLogRules, &RulePolicyText::BlockTimes>, Reload::live, Applier::policy},
    {"logmonitor/logfilerule/mode", rulePolicy<kLogRules, &RulePolicyText::Mode>,
     rulePolicyText<kLogRules, &RulePolicyText::Mode>, Reload::live, Applier::policy},
    {"logmonitor/logfilerule/ports", rulePolicy<kLogRules, &RulePolicyText::Ports>,
     rulePolicyText<kLogRules, &RulePolicyText::Ports>, Reload::live, Applier::policy},
    {"honeypot/honeypotrule/name", ruleField<kHoneypots, &HR::Name>,
     ruleText<kHoneypots, &HR::Name>, Reload::rule, Applier::detectors},
    {"honeypot/honeypotrule/bind", ruleField<kHoneypots, &HR::Bind>,
     ruleText<kHoneypots, &HR::Bind>, Reload::rule, Applier::detectors},
    {"honeypot/honeypotrule/enable", ruleField<kHoneypots, &HR::Enable>,
     ruleText<kHoneypots, &HR::Enable>, Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/name", ruleField<kLogRules, &LR::Name>, ruleText<kLogRules, &LR::Name>,
     Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/logpath", ruleField<kLogRules, &LR::LogPath>,
     ruleText<kLogRules, &LR::LogPath>, Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/error", ruleField<kLogRules, &LR::Error>,
     ruleText<kLogRules, &LR::Error>, Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/exclude", ruleField<kLogRules, &LR::Exclude>,
     ruleText<kLogRules, &LR::Exclude>, Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/ip", ruleField<kLogRules, &LR::IP>, ruleText<kLogRules, &LR::IP>,
     Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/timesmax", ruleField<kLogRules, &LR::TimesMax>,
     ruleText<kLogRules, &LR::TimesMax>, Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/interval", ruleField<kLogRules, &LR::Interval>,
     ruleText<kLogRules, &LR::Interval>, Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/enable", ruleField<kLogRules, &LR::Enable>,
     ruleText<kLogRules, &LR::Enable>, Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/findtime", ruleField<kLogRules, &LR::FindTime>,
     ruleText<kLogRules, &LR::FindTime>, Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/journal", ruleField<kLogRules, &LR::Journal>,
     ruleText<kLogRules, &LR::Journal>, Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/journaldir", ruleField<kLogRules, &LR::JournalDir>,
     ruleText<kLogRules, &LR::JournalDir>, Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/filter", ruleField<kLogRules, &LR::Filter>,
     ruleText<kLogRules, &LR::Filter>, Reload::rule, Applier::detectors},
    {"logmonitor/logfilerule/silentafter", ruleField<kLogRules, &LR::SilentAfter>,
     ruleText<kLogRules, &LR::SilentAfter>, Reload::rule, Applier::detectors},
    // Block lists: a reload adds, changes and removes them.
    {"blocklists/blocklist/name", ruleField<kLists, &BL::Name>, ruleText<kLists, &BL::Name>,
     Reload::live, Applier::lists},
    {"blocklists/blocklist/source", ruleField<kLists, &BL::Source>, ruleText<kLists, &BL::Source>,
     Reload::live, Applier::lists},
    {"blocklists/blocklist/refresh", ruleField<kLists, &BL::Refresh>,
     ruleText<kLists, &BL::Refresh>, Reload::live, Applier::lists},
    {"blocklists/blocklist/mode", ruleField<kLists, &BL::Mode>, ruleText<kLists, &BL::Mode>,
     Reload::live, Applier::lists},
    {"blocklists/blocklist/ca", ruleField<kLists, &BL::CA>, ruleText<kLists, &BL::CA>, Reload::live,
     Applier::lists},
    // Notifications: every element of a target is applied live.
    {"notify/target/secret", nullptr, notifySecretsText, Reload::live, Applier::notifier},
    {"notify/target/name", ruleField<kNotify, &NT::Name>, ruleText<kNotify, &NT::Name>,
     Reload::live, Applier::notifier},
    {"notify/target/enable", ruleField<kNotify, &NT::Enable>, ruleText<kNotify, &NT::Enable>,
     Reload::live, Applier::notifier},
    {"notify/target/kind", ruleField<kNotify, &NT::Kind>, ruleText<kNotify, &NT::Kind>,
     Reload::live, Applier::notifier},
    {"notify/target/events", ruleField<kNotify, &NT::Events>, ruleText<kNotify, &NT::Events>,
     Reload::live, Applier::notifier},
    {"notify/target/ratelimit", ruleField<kNotify, &NT::RateLimit>,
     ruleText<kNotify, &NT::RateLimit>, Reload::live, Applier::notifier},
    {"notify/target/retries", ruleField<kNotify, &NT::Retries>, ruleText<kNotify, &NT::Retries>,
     Reload::live, Applier::notifier},
    {"notify/target/timeout", ruleField<kNotify, &NT::Timeout>, ruleText<kNotify, &NT::Timeout>,
     Reload::live, Applier::notifier},
    {"notify/target/url", ruleField<kNotify, &NT::Url>, ruleText<kNotify, &NT::Url>, Reload::live,
     Applier::notifier},
    {"notify/target/format", ruleField<kNotify, &NT::Format>, ruleText<kNotify, &NT::Format>,
     Reload::live, Applier::notifier},
    {"notify/target/template", ruleField<kNotify, &NT::Template>, ruleText<kNotify, &NT::Template>,
     Reload::live, Applier::notifier},
    {"notify/target/tokenfile", ruleField<kNotify, &NT::TokenFile>,
     ruleText<kNotify, &NT::TokenFile>, Reload::live, Applier::notifier},
    {"notify/target/tokenheader", ruleField<kNotify, &NT::TokenHeader>,
     ruleText<kNotify, &NT::TokenHeader>, Reload::live, Applier::notifier},
    {"notify/target/cafile", ruleField<kNotify, &NT::CaFile>, ruleText<kNotify, &NT::CaFile>,
     Reload::live, Applier::notifier},
    {"notify/target/to", ruleField<kNotify, &NT::To>, ruleText<kNotify, &NT::To>, Reload::live,
     Applier::notifier},
    {"notify/target/sendmail", ruleField<kNotify, &NT::Sendmail>, ruleText<kNotify, &NT::Sendmail>,
     Reload::live, Applier::notifier},
    {"notify/target/keyfile", ruleField<kNotify, &NT::KeyFile>, ruleText<kNotify, &NT::KeyFile>,
     Reload::live, Applier::notifier},
    {"notify/target/categories", ruleField<kNotify, &NT::Categories>,
     ruleText<kNotify, &NT::Categories>, Reload::live, Applier::notifier},
    {"notify/target/baseurl", ruleField<kNotify, &NT::BaseUrl>, ruleText<kNotify, &NT::BaseUrl>,
     Reload::live, Applier::notifier},
    {"notify/target/dailylimit", ruleField<kNotify, &NT::DailyLimit>,
     ruleText<kNotify, &NT::DailyLimit>, Reload::live, Applier::notifier},
};
// In the order of kHoneypotList, kLogfileList, kBlockListList and kNotifyList (decode.h).
const ListDef<Config> kConfigLists[] = {
    {"honeypot/honeypotrule", [](Config& cfg) { cfg.Honeypot.emplace_back(); }},
    {"logmonitor/logfilerule", [](Config& cfg) { cfg.LogMonitor.emplace_back(); }},
    {"blocklists/blocklist", [](Config& cfg) { cfg.BlockLists.emplace_back(); }},
    {"notify/target", [](Config& cfg) { cfg.Notify.emplace_back(); }},
};

// The rows the document gives; the loader's own values are no elements.
const Schema<Config>& configSchema() {
  static const std::vector<SettingRow> fields = [] {
    std::vector<SettingRow> v;
    for (const SettingRow& row : kSettingRows)
      if (row.store) v.push_back(row);
    return v;
  }();
  static const Schema<Config> schema{fields, kConfigLists};
  return schema;
}

// A filter's one-line texts and patterns; <error> and <program> may come
// several times, each a further alternative, and so may nothing else.
template <auto Member>
bool filterField(Filter& f, const std::string& text) {
  if (!(f.*Member).empty()) return false;  // given twice
  f.*Member = text;
  return true;
}
template <auto Member>
bool filterList(Filter& f, const std::string& text) {
  (f.*Member).push_back(text);
  return true;
}
const FieldDef<Filter> kFilterFields[] = {
    {"service", filterField<&Filter::Service>},
    {"log", filterField<&Filter::Log>},
    {"description", filterField<&Filter::Description>},
    {"logpath", filterField<&Filter::LogPath>},
    {"journal", filterField<&Filter::Journal>},
    {"program", filterList<&Filter::Programs>},
    {"variantof", filterField<&Filter::VariantOf>},
    {"version", filterList<&Filter::Versions>},
    {"error", filterList<&Filter::Errors>},
    {"exclude", filterField<&Filter::Exclude>},
    {"ip", filterField<&Filter::IP>},
};
constexpr Schema<Filter> kFilterSchema{kFilterFields, {}};

// A path that is a field, a list, or on the way to one; an element
// anywhere else is passed over, and a misspelling would pass unseen.
template <typename Target>
bool known(const Schema<Target>& schema, std::string_view path) {
  for (const Field<Target>& f : schema.fields)
    if (f.path.starts_with(path) && (f.path.size() == path.size() || f.path[path.size()] == '/'))
      return true;
  return false;
}

// A field element the document gave: its field, the list entry it belongs
// to (list -1: none), and its text.
template <typename Target>
struct GivenOf {
  const Field<Target>* field;
  int list;
  size_t entry;
  std::string text;
};

template <typename Target>
struct Reader {
  const Schema<Target>& schema;
  std::vector<size_t> opened;          // entries opened, per list
  std::vector<GivenOf<Target>> given;  // in document order
  XML_Parser parser = nullptr;
  Target cfg;
  std::string root;                      // the root element's name
  std::vector<std::string> unknown;      // as Decoded lists them
  size_t unknownDepth = 0;               // depth of the unknown element open, 0: none
  bool inRoot = false;                   // the root element is open
  bool finished = false;                 // the root element has ended
  bool failed = false;                   // a rule of ours refused the document
  std::string path;                      // open elements below the root, "a/b/c"
  size_t depth = 0;                      // how many
  const Field<Target>* field = nullptr;  // the field element being read
  size_t fieldDepth = 0;
  std::string text;               // its character data so far
  std::string refusedAt;          // the path of a field whose value was refused
  std::string why;                // what refused the document, where a rule of ours did
  XML_Size line = 0, column = 0;  // where, 1-based

  void fail(std::string reason) {
    failed = true;
    why = std::move(reason);
    line = XML_GetCurrentLineNumber(parser);
    column = XML_GetCurrentColumnNumber(parser) + 1;
    XML_StopParser(parser, XML_FALSE);
  }
};

template <typename Target>
void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* r = static_cast<Reader<Target>*>(data);
  if (!r->inRoot) {
    r->inRoot = true;
    r->root = name;
    return;
  }
  if (!r->path.empty()) r->path += '/';
  r->path += name;
  ++r->depth;
  if (r->unknownDepth == 0 && !known(r->schema, r->path)) {
    r->unknownDepth = r->depth;
    std::string full = r->root + "/" + r->path;
    if (std::find(r->unknown.begin(), r->unknown.end(), full) == r->unknown.end())
      r->unknown.push_back(std::move(full));
  }
  for (size_t i = 0; i < r->schema.lists.size(); ++i) {
    if (r->path != r->schema.lists[i].path) continue;
    r->schema.lists[i].open(r->cfg);
    r->opened.resize(r->schema.lists.size());
    ++r->opened[i];
  }
  for (const Field<Target>& f : r->schema.fields) {
    if (r->path == f.path) {
      r->field = &f;
      r->fieldDepth = r->depth;
      r->text.clear();
    }
  }
}

// The field element just read, with the list entry it is in.
template <typename Target>
GivenOf<Target> givenField(Reader<Target>& r, const Field<Target>* f) {
  for (size_t i = 0; i < r.schema.lists.size(); ++i) {
    const std::string_view list = r.schema.lists[i].path;
    if (f->path.size() > list.size() && f->path.starts_with(list) && f->path[list.size()] == '/')
      return {f, static_cast<int>(i), r.opened[i] - 1, r.text};
  }
  return {f, -1, 0, r.text};
}

template <typename Target>
void XMLCALL onEnd(void* data, const XML_Char*) {
  auto* r = static_cast<Reader<Target>*>(data);
  if (r->depth == 0) {
    // The root has ended: whatever follows it is not our concern.
    r->finished = true;
    XML_StopParser(r->parser, XML_FALSE);
    return;
  }
  if (r->field && r->depth == r->fieldDepth) {
    const Field<Target>* f = r->field;
    r->field = nullptr;
    if (!f->store(r->cfg, r->text)) {
      r->refusedAt = r->root + "/" + r->path;
      return r->fail("invalid value " + logging::quote(common::printableText(r->text)) +
                     " in element " + r->refusedAt);
    }
    r->given.push_back(givenField(*r, f));
  }
  if (r->depth == r->unknownDepth) r->unknownDepth = 0;
  size_t slash = r->path.rfind('/');
  r->path.erase(slash == std::string::npos ? 0 : slash);
  --r->depth;
}

template <typename Target>
void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto* r = static_cast<Reader<Target>*>(data);
  // Only text directly inside the field element, not inside its children.
  if (r->field && r->depth == r->fieldDepth) r->text.append(s, static_cast<size_t>(len));
}

template <typename Target>
void XMLCALL onXmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
  auto* r = static_cast<Reader<Target>*>(data);
  if (!encoding) return;
  std::string enc = encoding;
  std::transform(enc.begin(), enc.end(), enc.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (enc != "utf-8") r->fail("encoding " + logging::quote(encoding) + " is not UTF-8");
}

// Only the five predefined entities exist for us: declaring another one,
// or referring to one that the parser would skip, refuses the document.
template <typename Target>
void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Reader<Target>*>(data)->fail("entity declarations are not accepted");
}

template <typename Target>
void XMLCALL onSkippedEntity(void* data, const XML_Char* name, int) {
  static_cast<Reader<Target>*>(data)->fail("undefined entity &" + std::string(name) + ";");
}

// The decoder, fed the document piece by piece as it is read, so that only
// one piece is held at a time.
class DocumentFeed {
 public:
  virtual ~DocumentFeed() = default;
  virtual bool feed(std::string_view piece, bool last) = 0;
};

template <typename Target>
class Decoder : public DocumentFeed {
 public:
  explicit Decoder(const Schema<Target>& schema) : r_{schema} {
    r_.parser = XML_ParserCreate("UTF-8");
    if (!r_.parser) return;
    XML_SetUserData(r_.parser, &r_);
    XML_SetElementHandler(r_.parser, onStart<Target>, onEnd<Target>);
    XML_SetCharacterDataHandler(r_.parser, onText<Target>);
    XML_SetXmlDeclHandler(r_.parser, onXmlDecl<Target>);
    XML_SetEntityDeclHandler(r_.parser, onEntityDecl<Target>);
    XML_SetSkippedEntityHandler(r_.parser, onSkippedEntity<Target>);
  }
  ~Decoder() {
    if (r_.parser) XML_ParserFree(r_.parser);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The next piece of the document; the first holds at least its first two
  // bytes (unless the document is shorter). False once nothing more is
  // wanted: the document was refused or its root has ended.
  bool feed(std::string_view piece, bool last) override {
    if (!r_.parser || stopped_) return false;
    if (first_) {
      first_ = false;
      // The document is read as UTF-8 whatever it declares; a declaration
      // that names another encoding is refused in onXmlDecl. The parser
      // would still switch to UTF-16 on a byte-order mark or on a NUL byte
      // among the first two (UTF-16 without a mark), so those are refused
      // here; a NUL byte is never valid in a UTF-8 document anyway.
      if (piece.starts_with("\xFE\xFF") || piece.starts_with("\xFF\xFE") ||
          (piece.size() >= 2 && (piece[0] == '\0' || piece[1] == '\0'))) {
        stopped_ = true;
        r_.why = "not UTF-8 (a byte-order mark or a NUL byte at the start)";
        r_.line = r_.column = 1;
        return false;
      }
    }
    if (XML_Parse(r_.parser, piece.data(), static_cast<int>(piece.size()), last) != XML_STATUS_OK)
      stopped_ = true;
    if (stopped_ && r_.why.empty() && !r_.finished) {
      r_.why = XML_ErrorString(XML_GetErrorCode(r_.parser));
      r_.line = XML_GetCurrentLineNumber(r_.parser);
      r_.column = XML_GetCurrentColumnNumber(r_.parser) + 1;
    }
    return !stopped_;
  }

  // Where and why the document was refused, "LINE:COLUMN: reason", after
  // result() gave nullopt.
  std::string refusal() const {
    if (r_.why.empty()) return "1:1: " + std::string(XML_ErrorString(XML_ERROR_NO_ELEMENTS));
    return std::to_string(r_.line) + ":" + std::to_string(r_.column) + ": " + r_.why;
  }

  // The target and the unknown elements, or nullopt when the document was
  // refused or ended early.
  std::optional<std::pair<Target, std::vector<std::string>>> result() {
    if (!r_.finished || r_.failed) return std::nullopt;
    return std::pair{std::move(r_.cfg), std::move(r_.unknown)};
  }
  // The field elements given, once result() gave the target.
  std::vector<GivenOf<Target>> given() { return std::move(r_.given); }
  // The path of the field whose value refused the document, if one did.
  const std::string& refusedAt() const { return r_.refusedAt; }

 private:
  Reader<Target> r_;
  bool first_ = true;
  bool stopped_ = false;
};

// Pieces handed to the parser at once.
constexpr size_t kPiece = 64 * 1024;

// Reads a document (config.xml, a filter) into the decoder, or gives the
// Fatal text of a file that cannot be read, "Failed read WHAT PATH ...".
common::Status readDocument(const std::string& what, const std::string& path,
                            DocumentFeed& decoder) {
  const common::Error failed = common::fail("Failed read " + what + " " + logging::quote(path));
  const common::Error tooLarge =
      common::fail(failed.text + " - larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  bool regular = false, directory = false;
  int fd = openInput(path, &regular, &directory);
  if (fd < 0) return failed;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  if (!regular && !directory) return common::fail(failed.text + " - not a regular file");
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kMaxConfigBytes)) return tooLarge;

  std::vector<char> buf(kPiece);
  size_t total = 0;
  for (;;) {
    ssize_t n = readFull(fd, buf.data(), buf.size());
    if (n < 0) return failed;
    total += static_cast<size_t>(n);
    // The file may have grown since it was measured.
    if (total > kMaxConfigBytes) return tooLarge;
    bool last = static_cast<size_t>(n) < buf.size();
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    if (!decoder.feed(piece, last) || last) return common::Status::success();
  }
}

}  // namespace

std::span<const SettingRow> settingRows() { return kSettingRows; }

namespace {

// Each rule alone in its list, so that the rows of its list compare it.
template <auto List, typename Rule>
bool sameEntry(const Rule& a, const Rule& b) {
  Config x, y;
  (x.*List).push_back(a);
  (y.*List).push_back(b);
  for (const SettingRow& row : kSettingRows)
    if (row.reload == Reload::rule && row.value(x) != row.value(y)) return false;
  return true;
}

}  // namespace

bool sameRule(const HoneypotRule& a, const HoneypotRule& b) { return sameEntry<kHoneypots>(a, b); }

bool sameRule(const LogfileRule& a, const LogfileRule& b) {
  return a.IPv6Prefix == b.IPv6Prefix && sameEntry<kLogRules>(a, b);
}

bool boolWord(std::string_view text, bool* value) {
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == w) return *value = true, true;
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == w) return *value = false, true;
  return false;
}

std::optional<Decoded> decodeConfig(std::string_view doc) {
  Decoder<Config> decoder(configSchema());
  size_t done = 0;
  do {
    size_t n = std::min(kPiece, doc.size() - done);
    bool last = done + n == doc.size();
    if (!decoder.feed(doc.substr(done, n), last)) break;
    done += n;
  } while (done < doc.size());
  auto result = decoder.result();
  if (!result) return std::nullopt;
  return Decoded{std::move(result->first), std::move(result->second)};
}

common::Result<Decoded> decodeFile(const std::string& dir) {
  Decoder<Config> decoder(configSchema());
  if (common::Status read = readDocument("config file", dir + "/config.xml", decoder); !read.ok())
    return common::fail(read.error());
  auto decoded = decoder.result();
  // The old line as it was, then one naming the file, the place and why.
  if (!decoded)
    return common::fail(contract::kFailedEncode + logging::quote(dir) + contract::kCheckXmllint +
                        dir + "/config.xml:" + decoder.refusal());
  return Decoded{std::move(decoded->first), std::move(decoded->second)};
}

common::Result<DropIn> decodeDropIn(const std::string& path) {
  Decoder<Config> decoder(configSchema());
  if (common::Status read = readDocument("config file", path, decoder); !read.ok())
    return common::fail(read.error());
  auto decoded = decoder.result();
  // As config.xml's, but the first line names the file: there are several.
  if (!decoded)
    return common::fail("Failed encode configuration file " + logging::quote(path) +
                        " Check with xmllint if file XML conform.\n" + path + ":" +
                        decoder.refusal());
  DropIn in{{std::move(decoded->first), std::move(decoded->second)}, {}};
  for (GivenOf<Config>& g : decoder.given())
    in.given.push_back({g.field, g.list, g.entry, std::move(g.text)});
  return in;
}

common::Result<Filter> decodeFilterFile(const std::string& path) {
  Decoder<Filter> decoder(kFilterSchema);
  if (common::Status read = readDocument("filter file", path, decoder); !read.ok())
    return common::fail(read.error());
  auto decoded = decoder.result();
  if (!decoded) {
    if (!decoder.refusedAt().empty())
      return common::fail("Invalid filter " + logging::quote(path) + ": element " +
                          decoder.refusedAt() + " given twice");
    return common::fail("Failed decode filter file " + logging::quote(path) +
                        " Check with xmllint if file XML conform.\n" + path + ":" +
                        decoder.refusal());
  }
  if (!decoded->second.empty())
    return common::fail("Invalid filter " + logging::quote(path) + ": unknown element " +
                        decoded->second.front());
  return std::move(decoded->first);
}

}  // namespace conf
