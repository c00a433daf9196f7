#include "myconfig/myconfig.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>

#include "myconfig/pattern.h"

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
// The -c text is used as given, so "dir/" gives "dir//config.xml".
std::string findConfigDir(const std::string& cfgdir, const myloger::Loger& loger) {
  if (!cfgdir.empty()) {
    if (!exists(cfgdir + "/config.xml")) loger.Fatal("Config file " + cfgdir + "/config.xml not found");
    return cfgdir;
  }
  if (exists("./config.xml")) return std::string(".");
  if (exists("/etc/ulvo/config.xml")) return std::string("/etc/ulvo");
  loger.Fatal("Config file ./config.xml or /etc/ulvo/config.xml not found.");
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
  std::string_view t = trimSpace(text);
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (t.empty() || t[0] < '0' || t[0] > '9') return false;  // "+-1" is no number
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return false;
  *value = v;
  return true;
}

// ---------------------------------------------------------------------------
// The XML reader. Elements are matched by their exact path below the root
// (whose name does not matter); everything else, and every attribute, is
// passed over. A text field is the character data directly inside its
// element; when a field element appears twice, the last one wins.

enum class Field {
  none,
  supportDocker,
  honeypotName, honeypotBind, honeypotEnable,
  logName, logPath, logError, logExclude, logIP, logTimesMax, logInterval, logEnable,
};

Field fieldAt(const std::vector<std::string>& path) {
  if (path.size() != 3) return Field::none;
  const std::string& leaf = path[2];
  if (path[0] == "settings" && path[1] == "supportDocker" && leaf == "enable") return Field::supportDocker;
  if (path[0] == "honeypot" && path[1] == "honeypotrule") {
    if (leaf == "name") return Field::honeypotName;
    if (leaf == "bind") return Field::honeypotBind;
    if (leaf == "enable") return Field::honeypotEnable;
  }
  if (path[0] == "logmonitor" && path[1] == "logfilerule") {
    if (leaf == "name") return Field::logName;
    if (leaf == "logpath") return Field::logPath;
    if (leaf == "error") return Field::logError;
    if (leaf == "exclude") return Field::logExclude;
    if (leaf == "ip") return Field::logIP;
    if (leaf == "timesmax") return Field::logTimesMax;
    if (leaf == "interval") return Field::logInterval;
    if (leaf == "enable") return Field::logEnable;
  }
  return Field::none;
}

struct Reader {
  XML_Parser parser = nullptr;
  Config cfg;
  bool inRoot = false;            // the root element is open
  bool finished = false;          // the root element has ended
  bool failed = false;            // a rule of ours refused the document
  std::vector<std::string> path;  // open elements below the root
  Field field = Field::none;      // the field element being read
  std::string text;               // its character data so far

  void fail() {
    failed = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

// Stores the finished text of a field element; false for a bad value.
bool storeField(Config& cfg, Field field, const std::string& text) {
  switch (field) {
    case Field::none: return true;
    case Field::supportDocker: return parseBool(text, &cfg.Settings.SupportDocker);
    case Field::honeypotName: cfg.Honeypot.back().Name = text; return true;
    case Field::honeypotBind: cfg.Honeypot.back().Bind = text; return true;
    case Field::honeypotEnable: return parseBool(text, &cfg.Honeypot.back().Enable);
    case Field::logName: cfg.LogMonitor.back().Name = text; return true;
    case Field::logPath: cfg.LogMonitor.back().LogPath = text; return true;
    case Field::logError: cfg.LogMonitor.back().Error = text; return true;
    case Field::logExclude: cfg.LogMonitor.back().Exclude = text; return true;
    case Field::logIP: cfg.LogMonitor.back().IP = text; return true;
    case Field::logTimesMax: return parseInt(text, &cfg.LogMonitor.back().TimesMax);
    case Field::logInterval: return parseInt(text, &cfg.LogMonitor.back().Interval);
    case Field::logEnable: return parseBool(text, &cfg.LogMonitor.back().Enable);
  }
  return true;
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* r = static_cast<Reader*>(data);
  if (!r->inRoot) {
    r->inRoot = true;
    return;
  }
  r->path.emplace_back(name);
  if (r->path.size() == 2 && r->path[0] == "honeypot" && r->path[1] == "honeypotrule")
    r->cfg.Honeypot.emplace_back();
  if (r->path.size() == 2 && r->path[0] == "logmonitor" && r->path[1] == "logfilerule")
    r->cfg.LogMonitor.emplace_back();
  if (Field f = fieldAt(r->path); f != Field::none) {
    r->field = f;
    r->text.clear();
  }
}

void XMLCALL onEnd(void* data, const XML_Char*) {
  auto* r = static_cast<Reader*>(data);
  if (r->path.empty()) {
    // The root has ended: whatever follows it is not our concern.
    r->finished = true;
    XML_StopParser(r->parser, XML_FALSE);
    return;
  }
  if (r->field != Field::none && r->path.size() == 3) {
    Field f = r->field;
    r->field = Field::none;
    if (!storeField(r->cfg, f, r->text)) return r->fail();
  }
  r->path.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto* r = static_cast<Reader*>(data);
  // Only text directly inside the field element, not inside its children.
  if (r->field != Field::none && r->path.size() == 3) r->text.append(s, static_cast<size_t>(len));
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
// Rule checks; every failure ends the process.

void checkHoneypotRule(const HoneypotRule& rule, const myloger::Loger& loger) {
  if (rule.Name.empty()) loger.Fatal("Invalid configuration. One Honeypot rule without parameter \"name\"");
  if (rule.Bind.empty())
    loger.Fatal("Invalid configuration. In rule " + myloger::quote(rule.Name) + " missing parameter bind");
}

// Checks an enabled log-file rule and writes the defaults into it.
void checkLogfileRule(LogfileRule& rule, const myloger::Loger& loger) {
  if (rule.Name.empty()) loger.Fatal("Invalid configuration. One Logmonitor rule without parameter \"name\"");
  const std::string name = myloger::quote(rule.Name);
  if (rule.LogPath.empty()) loger.Fatal("Invalid configuration. In rule " + name + " missing parameter logpath");
  if (!exists(rule.LogPath))
    loger.Fatal("Invalid configuration. In rule " + name + " logfile " + rule.LogPath + " not found");
  if (rule.Error.empty()) loger.Fatal("Invalid configuration. In rule " + name + " missing parameter <error>");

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

  // Compiled only to check them; the monitor compiles its own.
  if (!compilePattern(rule.Error)) loger.Fatal("Rule " + name + " invalid patern in element <error>");
  if (!compilePattern(rule.Exclude)) loger.Fatal("Rule " + name + " invalid patern in element <exclude>");
  if (!compilePattern(rule.IP)) loger.Fatal("Rule " + name + " invalid patern in parameter <ip>");
}

// A trust list whose joined pattern does not compile would trust nothing
// without a word, so it stops the start instead.
std::string trustPattern(const std::string& path, const myloger::Loger& loger) {
  std::string pattern = filetoregexp(path, loger);
  std::string reason;
  if (!compilePattern(pattern, &reason)) loger.Fatal("Invalid pattern in " + path + ": " + reason);
  return pattern;
}

// ---------------------------------------------------------------------------
// Trust-list lines: end at "\n" with one "\r" before it dropped; the last
// line may lack its "\n". A line of 64 KiB or more without its "\n", or a
// read error, ends the reading; the lines before it count.

constexpr size_t kMaxLine = 64 * 1024;

template <typename OnLine>
void scanLines(int fd, OnLine onLine) {
  std::string pending;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.size() >= kMaxLine) return;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      onLine(line);
    }
    pending.erase(0, start);
    if (pending.size() >= kMaxLine) return;
  }
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.back() == '\r') line.remove_suffix(1);
    onLine(line);
  }
}

}  // namespace

std::string filetoregexp(const std::string& pathtofile, const myloger::Loger& loger) {
  if (!exists(pathtofile)) {
    loger.Warn("File " + pathtofile + " not found");
    return "";
  }
  int fd = ::open(pathtofile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) loger.Fatal("Failed open " + pathtofile);

  std::string pattern;
  int64_t lines = 0;
  scanLines(fd, [&](std::string_view raw) {
    ++lines;
    std::string_view line = trimSpace(raw);
    if (line.empty() || line[0] == '#') return;  // empty or a comment
    pattern += '|';
    pattern += line;
  });
  ::close(fd);
  if (!pattern.empty() && pattern[0] == '|') pattern.erase(0, 1);

  if (lines > 0) myloger::writeAll(1, pattern + "\n");
  return pattern;
}

bool boolWord(std::string_view text, bool* value) {
  for (std::string_view w : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == w) return *value = true, true;
  for (std::string_view w : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == w) return *value = false, true;
  return false;
}

Config New(const std::string& cfgdir, const myloger::Loger& loger) {
  const std::string dir = findConfigDir(cfgdir, loger);
  std::optional<std::string> doc = readWholeFile(dir + "/config.xml");
  if (!doc) loger.Fatal("Failed read config file " + myloger::quote(dir + "/config.xml"));
  std::optional<Config> decoded = decodeConfig(*doc);
  if (!decoded)
    loger.Fatal("Failed encode configuration file " + myloger::quote(dir) +
                " Check with xmllint if file XML conform.");
  Config cfg = std::move(*decoded);

  cfg.Common.DataFile = dir + "/ipdb.csv";
  cfg.Common.TrustedIP = trustPattern(dir + "/trusted-ip.txt", loger);
  cfg.Common.TrustedDNS = trustPattern(dir + "/trusted-dns.txt", loger);

  if (cfg.Honeypot.empty() && cfg.LogMonitor.empty()) loger.Fatal("Invalid configuration. No rules defined.");
  for (const HoneypotRule& rule : cfg.Honeypot)
    if (rule.Enable) checkHoneypotRule(rule, loger);
  for (LogfileRule& rule : cfg.LogMonitor)
    if (rule.Enable) checkLogfileRule(rule, loger);
  return cfg;
}

}  // namespace myconfig
