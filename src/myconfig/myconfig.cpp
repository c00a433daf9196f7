#include "myconfig/myconfig.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <type_traits>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string_view>

#include "common/io.h"
#include "common/journalmatch.h"
#include "common/lines.h"
#include "common/number.h"
#include "common/pattern.h"

namespace myconfig {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The whole file, or nullopt when it cannot be opened or read (a directory
// opens fine but fails to read).
std::optional<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Where the configuration lives: -c alone, else "." before "/etc/ulvo".
// The -c text is used as given, so "dir/" gives "dir//config.xml". Empty
// with *error set when there is none.
std::string findConfigDir(const std::string& cfgdir, std::string* error) {
  if (!cfgdir.empty()) {
    if (!exists(cfgdir + "/config.xml")) *error = "Config file " + cfgdir + "/config.xml not found";
    return cfgdir;
  }
  if (exists("./config.xml")) return std::string(".");
  if (exists("/etc/ulvo/config.xml")) return std::string("/etc/ulvo");
  *error = "Config file ./config.xml or /etc/ulvo/config.xml not found.";
  return {};
}

// ---------------------------------------------------------------------------
// White space: ASCII blanks and control spaces plus the Unicode space
// characters, so a list line pasted with a no-break space still strips.

// Byte length of the white-space character that starts at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned b0 = byte(0);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // NEL, NBSP
  if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;     // U+1680
  if (b0 == 0xE2 && byte(1) == 0x80) {
    unsigned b2 = byte(2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
  }
  if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
  return 0;
}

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

// The elements the document may give, by their path below the root. A
// new setting is one line here (and a member of Config).
using Store = bool (*)(Config& cfg, const std::string& text);

template <auto Member>
bool setting(Config& cfg, const std::string& text) {
  using T = std::remove_reference_t<decltype(cfg.Settings.*Member)>;
  if constexpr (std::is_same_v<T, bool>) return parseBool(text, &(cfg.Settings.*Member));
  else if constexpr (std::is_same_v<T, int64_t>) return parseInt(text, &(cfg.Settings.*Member));
  else return (cfg.Settings.*Member = text, true);
}

// A field of the last rule of a list.
template <auto List, auto Member>
bool ruleField(Config& cfg, const std::string& text) {
  auto& rule = (cfg.*List).back();
  using T = std::remove_reference_t<decltype(rule.*Member)>;
  if constexpr (std::is_same_v<T, bool>) return parseBool(text, &(rule.*Member));
  else if constexpr (std::is_same_v<T, int64_t>) return parseInt(text, &(rule.*Member));
  else return (rule.*Member = text, true);
}

struct FieldDef {
  std::string_view path;
  Store store;
};

constexpr auto kHoneypots = &Config::Honeypot;
constexpr auto kLogRules = &Config::LogMonitor;

const FieldDef kFields[] = {
    {"settings/supportDocker/enable", setting<&Settings::SupportDocker>},
    {"settings/firewall/mode", setting<&Settings::FirewallMode>},
    {"honeypot/honeypotrule/name", ruleField<kHoneypots, &HoneypotRule::Name>},
    {"honeypot/honeypotrule/bind", ruleField<kHoneypots, &HoneypotRule::Bind>},
    {"honeypot/honeypotrule/enable", ruleField<kHoneypots, &HoneypotRule::Enable>},
    {"logmonitor/logfilerule/name", ruleField<kLogRules, &LogfileRule::Name>},
    {"logmonitor/logfilerule/logpath", ruleField<kLogRules, &LogfileRule::LogPath>},
    {"logmonitor/logfilerule/error", ruleField<kLogRules, &LogfileRule::Error>},
    {"logmonitor/logfilerule/exclude", ruleField<kLogRules, &LogfileRule::Exclude>},
    {"logmonitor/logfilerule/ip", ruleField<kLogRules, &LogfileRule::IP>},
    {"logmonitor/logfilerule/timesmax", ruleField<kLogRules, &LogfileRule::TimesMax>},
    {"logmonitor/logfilerule/interval", ruleField<kLogRules, &LogfileRule::Interval>},
    {"logmonitor/logfilerule/enable", ruleField<kLogRules, &LogfileRule::Enable>},
    {"logmonitor/logfilerule/findtime", ruleField<kLogRules, &LogfileRule::FindTime>},
    {"logmonitor/logfilerule/journal", ruleField<kLogRules, &LogfileRule::Journal>},
    {"logmonitor/logfilerule/journaldir", ruleField<kLogRules, &LogfileRule::JournalDir>},
};

// Elements that open a new entry of a list of rules.
struct ListDef {
  std::string_view path;
  void (*open)(Config& cfg);
};
const ListDef kLists[] = {
    {"honeypot/honeypotrule", [](Config& cfg) { cfg.Honeypot.emplace_back(); }},
    {"logmonitor/logfilerule", [](Config& cfg) { cfg.LogMonitor.emplace_back(); }},
};

// Elements are matched by their exact path below the root (whose name does
// not matter); everything else, and every attribute, is passed over. A
// text field is the character data directly inside its element; when a
// field element appears twice, the last one wins.
struct Reader {
  XML_Parser parser = nullptr;
  Config cfg;
  bool inRoot = false;            // the root element is open
  bool finished = false;          // the root element has ended
  bool failed = false;            // a rule of ours refused the document
  std::string path;               // open elements below the root, "a/b/c"
  size_t depth = 0;               // how many
  const FieldDef* field = nullptr;  // the field element being read
  size_t fieldDepth = 0;
  std::string text;               // its character data so far

  void fail() {
    failed = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* r = static_cast<Reader*>(data);
  if (!r->inRoot) {
    r->inRoot = true;
    return;
  }
  if (!r->path.empty()) r->path += '/';
  r->path += name;
  ++r->depth;
  for (const ListDef& list : kLists)
    if (r->path == list.path) list.open(r->cfg);
  for (const FieldDef& f : kFields) {
    if (r->path == f.path) {
      r->field = &f;
      r->fieldDepth = r->depth;
      r->text.clear();
    }
  }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
  auto* r = static_cast<Reader*>(data);
  if (r->depth == 0) {
    // The root has ended: whatever follows it is not our concern.
    r->finished = true;
    XML_StopParser(r->parser, XML_FALSE);
    return;
  }
  if (r->field && r->depth == r->fieldDepth) {
    const FieldDef* f = r->field;
    r->field = nullptr;
    if (!f->store(r->cfg, r->text)) return r->fail();
  }
  size_t slash = r->path.rfind('/');
  r->path.erase(slash == std::string::npos ? 0 : slash);
  --r->depth;
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto* r = static_cast<Reader*>(data);
  // Only text directly inside the field element, not inside its children.
  if (r->field && r->depth == r->fieldDepth) r->text.append(s, static_cast<size_t>(len));
}

void XMLCALL onXmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
  auto* r = static_cast<Reader*>(data);
  if (!encoding) return;
  std::string enc = encoding;
  std::transform(enc.begin(), enc.end(), enc.begin(), [](unsigned char c) { return std::tolower(c); });
  if (enc != "utf-8") r->fail();
}

// Only the five predefined entities exist for us: declaring another one,
// or referring to one that the parser would skip, refuses the document.
void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Reader*>(data)->fail();
}

void XMLCALL onSkippedEntity(void* data, const XML_Char*, int) {
  static_cast<Reader*>(data)->fail();
}

// Decodes config.xml into a Config; nullopt when the document is refused.
std::optional<Config> decodeConfig(const std::string& doc) {
  // The document is read as UTF-8 whatever it declares; a declaration that
  // names another encoding is refused in onXmlDecl. The parser would still
  // switch to UTF-16 on a byte-order mark or on a NUL byte among the first
  // two (UTF-16 without a mark), so those are refused here; a NUL byte is
  // never valid in a UTF-8 document anyway.
  if (doc.starts_with("\xFE\xFF") || doc.starts_with("\xFF\xFE")) return std::nullopt;
  if (doc.size() >= 2 && (doc[0] == '\0' || doc[1] == '\0')) return std::nullopt;
  Reader r;
  r.parser = XML_ParserCreate("UTF-8");
  if (!r.parser) return std::nullopt;
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(r.parser, onText);
  XML_SetXmlDeclHandler(r.parser, onXmlDecl);
  XML_SetEntityDeclHandler(r.parser, onEntityDecl);
  XML_SetSkippedEntityHandler(r.parser, onSkippedEntity);

  constexpr size_t kChunk = 1 << 20;
  size_t done = 0;
  do {
    size_t n = std::min(kChunk, doc.size() - done);
    bool last = done + n == doc.size();
    if (XML_Parse(r.parser, doc.data() + done, static_cast<int>(n), last) != XML_STATUS_OK) break;
    done += n;
  } while (done < doc.size());
  XML_ParserFree(r.parser);
  if (!r.finished || r.failed) return std::nullopt;
  return std::move(r.cfg);
}

// ---------------------------------------------------------------------------
// Rule checks; each gives the Fatal text of the first failure.

std::string checkHoneypotRule(const HoneypotRule& rule) {
  if (rule.Name.empty()) return "Invalid configuration. One Honeypot rule without parameter \"name\"";
  if (rule.Bind.empty())
    return "Invalid configuration. In rule " + myloger::quote(rule.Name) + " missing parameter bind";
  return {};
}

// Checks an enabled log-file rule, writes the defaults into it and
// compiles its patterns.
std::string checkLogfileRule(LogfileRule& rule, const myloger::Loger& loger) {
  if (rule.Name.empty()) return "Invalid configuration. One Logmonitor rule without parameter \"name\"";
  const std::string name = myloger::quote(rule.Name);
  // Old files know only logpath, so a rule without a source keeps that word.
  if (rule.LogPath.empty() && rule.Journal.empty())
    return "Invalid configuration. In rule " + name + " missing parameter logpath";
  if (!rule.LogPath.empty() && !rule.Journal.empty())
    return "Invalid configuration. In rule " + name + " give either <logpath> or <journal>, not both";
  if (!rule.JournalDir.empty() && rule.Journal.empty())
    return "Invalid configuration. In rule " + name + " <journaldir> without <journal>";
  if (!rule.Journal.empty()) {
    // The journal may be missing or empty now: the monitor waits for it.
    std::string matchError = common::parseJournalMatches(rule.Journal, rule.JournalMatches);
    if (!matchError.empty()) return "Invalid configuration. In rule " + name + " " + matchError;
  } else if (!exists(rule.LogPath)) {
    return "Invalid configuration. In rule " + name + " logfile " + rule.LogPath + " not found";
  }
  if (rule.Error.empty()) return "Invalid configuration. In rule " + name + " missing parameter <error>";

  if (rule.IP.empty()) {
    rule.IP = kDefaultIPPattern;
    loger.Warn("Rule " + name + " set parameter <ip> default value " + myloger::quote(rule.IP));
  }
  if (rule.TimesMax == 0) {
    rule.TimesMax = 1;
    loger.Warn("Rule " + name + " set parameter <timesmax> default value " + std::to_string(rule.TimesMax));
  }
  if (rule.Interval == 0) {
    rule.Interval = 2;
    loger.Warn("Rule " + name + " set parameter <interval> default value " + std::to_string(rule.Interval));
  }
  if (rule.FindTime < 0)
    return "Invalid configuration. In rule " + name + " parameter <findtime> is negative: " +
           std::to_string(rule.FindTime);

  if (!(rule.ErrorPattern = common::compilePattern(rule.Error)))
    return "Rule " + name + " invalid patern in element <error>";
  if (!(rule.ExcludePattern = common::compilePattern(rule.Exclude)))
    return "Rule " + name + " invalid patern in element <exclude>";
  if (!(rule.IPPattern = common::compilePattern(rule.IP)))
    return "Rule " + name + " invalid patern in parameter <ip>";
  return {};
}

// A trust list whose joined pattern does not compile would trust nothing
// without a word, so it stops the start instead.
std::string trustPattern(const std::string& path, std::string* text,
                         std::shared_ptr<const RE2>* compiled, const myloger::Loger& loger) {
  TrustList list = trustListPattern(path, loger);
  if (!list.error.empty()) return list.error;
  std::string reason;
  std::unique_ptr<RE2> rx = common::compilePattern(list.pattern, &reason);
  if (!rx) return "Invalid pattern in " + path + ": " + reason;
  *text = list.pattern;
  if (!list.pattern.empty()) *compiled = std::move(rx);
  return {};
}

}  // namespace

TrustList trustListPattern(const std::string& pathtofile, const myloger::Loger& loger) {
  TrustList list;
  if (!exists(pathtofile)) {
    loger.Warn("File " + pathtofile + " not found");
    return list;
  }
  int fd = ::open(pathtofile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    list.error = "Failed open " + pathtofile;
    return list;
  }

  // A line too long to be a pattern anyone meant, or a read error, ends
  // the list; the lines before it count.
  common::OwnedLineReader lines(fd);
  std::string_view raw;
  int64_t count = 0;
  while (lines.reader.next(raw) == common::LineReader::Status::Line) {
    ++count;
    std::string_view line = trimSpace(raw);
    if (line.empty() || line[0] == '#') continue;  // empty or a comment
    list.pattern += '|';
    list.pattern += line;
  }
  ::close(fd);
  if (!list.pattern.empty()) list.pattern.erase(0, 1);

  if (count > 0) common::writeAll(1, list.pattern + "\n");
  return list;
}

bool boolWord(std::string_view text, bool* value) {
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == w) return *value = true, true;
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == w) return *value = false, true;
  return false;
}

LoadResult load(const std::string& cfgdir, const myloger::Loger& loger) {
  LoadResult result;
  std::string& error = result.error;
  const std::string dir = findConfigDir(cfgdir, &error);
  if (!error.empty()) return result;
  std::optional<std::string> doc = readWholeFile(dir + "/config.xml");
  if (!doc) {
    error = "Failed read config file " + myloger::quote(dir + "/config.xml");
    return result;
  }
  std::optional<Config> decoded = decodeConfig(*doc);
  if (!decoded) {
    error = "Failed encode configuration file " + myloger::quote(dir) +
            " Check with xmllint if file XML conform.";
    return result;
  }
  Config& cfg = result.config;
  cfg = std::move(*decoded);

  // A word like a boolean: blanks around it do not count.
  std::string& mode = cfg.Settings.FirewallMode;
  mode = std::string(trimSpace(mode));
  if (mode.empty()) mode = kIptables;
  if (mode != kIptables && mode != kNftables) {
    error = "Invalid configuration. Parameter <firewall><mode> is " + myloger::quote(mode) +
            " - use iptables or nftables";
    return result;
  }

  CommonParameter& common = cfg.Common;
  common.DataFile = dir + "/ipdb.csv";
  error = trustPattern(dir + "/trusted-ip.txt", &common.TrustedIP, &common.TrustedIPPattern, loger);
  if (error.empty())
    error = trustPattern(dir + "/trusted-dns.txt", &common.TrustedDNS, &common.TrustedDNSPattern, loger);
  if (!error.empty()) return result;

  if (cfg.Honeypot.empty() && cfg.LogMonitor.empty()) {
    error = "Invalid configuration. No rules defined.";
    return result;
  }
  for (const HoneypotRule& rule : cfg.Honeypot)
    if (rule.Enable && !(error = checkHoneypotRule(rule)).empty()) return result;
  for (LogfileRule& rule : cfg.LogMonitor)
    if (rule.Enable && !(error = checkLogfileRule(rule, loger)).empty()) return result;
  return result;
}

}  // namespace myconfig
