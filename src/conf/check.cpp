// The checking half of the loader: where the configuration lives, the
// trust lists, the rules, and the load that puts it all together.
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string_view>
#include <vector>

#include "common/journalmatch.h"
#include "common/lines.h"
#include "common/mode.h"
#include "common/pattern.h"
#include "common/text.h"
#include "conf/conf.h"
#include "conf/decode.h"
#include "conf/filter.h"
#include "logging/contract.h"

namespace conf {

// The -c text is used as given, so "dir/" gives "dir//config.xml".
common::Result<std::string> findConfigDir(const std::string& cfgdir) {
  if (!cfgdir.empty()) {
    if (!exists(cfgdir + "/config.xml"))
      return common::fail(contract::kConfigFile + cfgdir + contract::kConfigNotFound);
    return cfgdir;
  }
  if (exists("./config.xml")) return std::string(".");
  if (exists("/etc/ulvo/config.xml")) return std::string("/etc/ulvo");
  return common::fail(contract::kNoConfigFile);
}

namespace {

// ---------------------------------------------------------------------------
// Rule checks; each fails with the Fatal text of the first failure.

// Names beginning with "fleet:" are the fleet's, in the database and the
// log, for the blocks other nodes made: a local rule named so would pass
// for one of them.
common::Status checkRuleName(const std::string& name) {
  if (name.rfind("fleet:", 0) != 0) return common::Status::success();
  return common::fail("Invalid configuration. In rule " + logging::quote(name) +
                      " rule names beginning with fleet: are kept for the fleet");
}

common::Status checkHoneypotRule(const HoneypotRule& rule) {
  if (rule.Name.empty()) return common::fail(contract::kHoneypotWithoutName);
  if (rule.Name.size() > kMaxRuleName)
    return common::fail("Invalid configuration. One Honeypot rule with a name longer than " +
                        std::to_string(kMaxRuleName) + " bytes");
  if (common::Status named = checkRuleName(rule.Name); !named.ok()) return named;
  if (rule.Bind.empty())
    return common::fail(contract::kInRule + logging::quote(rule.Name) + contract::kMissingBind);
  return common::Status::success();
}

// Checks an enabled log-file rule, writes the defaults into it and
// compiles its patterns.
common::Status checkLogfileRule(LogfileRule& rule, Notes& notes) {
  if (rule.Name.empty()) return common::fail(contract::kLogmonitorWithoutName);
  if (rule.Name.size() > kMaxRuleName)
    return common::fail("Invalid configuration. One Logmonitor rule with a name longer than " +
                        std::to_string(kMaxRuleName) + " bytes");
  if (common::Status named = checkRuleName(rule.Name); !named.ok()) return named;
  const std::string name = logging::quote(rule.Name);
  // Old files know only logpath, so a rule without a source keeps that word.
  if (rule.LogPath.empty() && rule.Journal.empty())
    return common::fail(contract::kInRule + name + contract::kMissingLogpath);
  if (!rule.JournalDir.empty() && rule.Journal.empty())
    return common::fail("Invalid configuration. In rule " + name +
                        " <journaldir> without <journal>");
  if (!rule.Journal.empty()) {
    // The journal may be missing or empty now: the monitor waits for it.
    // A file named beside it may be missing too, until the rule reads it.
    common::Result<common::JournalMatches> matches = common::parseJournalMatches(rule.Journal);
    if (!matches.ok())
      return common::fail("Invalid configuration. In rule " + name + " " + matches.error());
    rule.JournalMatches = std::move(matches).value();
  } else if (!exists(rule.LogPath)) {
    return common::fail(contract::kInRule + name + contract::kLogfile + rule.LogPath +
                        contract::kNotFound);
  }
  return completeLogfileRule(rule, notes);
}

}  // namespace

common::Status completeLogfileRule(LogfileRule& rule, Notes& notes) {
  const std::string name = logging::quote(rule.Name);
  if (rule.Error.empty()) return common::fail(contract::kInRule + name + contract::kMissingError);
  // A negative interval made the monitor pass without pause, a negative
  // timesmax made every address an offender at its first line.
  if (rule.TimesMax < 0)
    return common::fail("Invalid configuration. In rule " + name +
                        " parameter <timesmax> must not be negative");
  if (rule.Interval < 0)
    return common::fail("Invalid configuration. In rule " + name +
                        " parameter <interval> must not be negative");

  if (rule.IP.empty()) {
    rule.IP = kDefaultIPPattern;
    notes.push_back(
        {Note::Warn, contract::kRule + name + contract::kDefaultIP + logging::quote(rule.IP)});
  }
  if (rule.TimesMax == 0) {
    rule.TimesMax = 1;
    notes.push_back({Note::Warn, contract::kRule + name + contract::kDefaultTimesmax +
                                     std::to_string(rule.TimesMax)});
  }
  if (rule.Interval == 0) {
    rule.Interval = 2;
    notes.push_back({Note::Warn, contract::kRule + name + contract::kDefaultInterval +
                                     std::to_string(rule.Interval)});
  }
  if (rule.FindTime < 0)
    return common::fail("Invalid configuration. In rule " + name +
                        " parameter <findtime> is negative: " + std::to_string(rule.FindTime));
  if (rule.SilentAfter && *rule.SilentAfter < 0)
    return common::fail("Invalid configuration. In rule " + name +
                        " parameter <silentafter> must not be negative");

  std::string why;
  const auto compiled = [](const std::string& text, std::shared_ptr<const RE2>& into,
                           std::string& error) {
    common::Result<std::unique_ptr<RE2>> rx = common::compilePattern(text);
    if (!rx.ok()) error = rx.error();
    if (rx.ok()) into = std::move(rx).value();
    return rx.ok();
  };
  // The old text first, so that what watches for it still matches, then
  // RE2's reason.
  if (!compiled(rule.Error, rule.ErrorPattern, why))
    return common::fail(contract::kRule + name + contract::kBadErrorPatern + why);
  if (!compiled(rule.Exclude, rule.ExcludePattern, why))
    return common::fail(contract::kRule + name + contract::kBadExcludePatern + why);
  if (!compiled(rule.IP, rule.IPPattern, why))
    return common::fail(contract::kRule + name + contract::kBadIPPatern + why);
  return common::Status::success();
}

namespace {

// A trust list whose joined pattern does not compile would trust nothing
// without a word, so it stops the start instead. With networks, every line
// that is a network in CIDR form also trusts that network. The pattern
// stays the joined text of all lines: searched as a pattern such a line
// matches no address, as no address text holds a "/", and a list keeps the
// meaning it has always had.
common::Status trustPattern(const std::string& path, std::string* text,
                            std::shared_ptr<const RE2>* compiled, Notes& notes,
                            std::vector<common::Network>* networks = nullptr) {
  common::Result<TrustList> list = trustListPattern(path, notes);
  if (!list.ok()) return common::fail(list.error());
  common::Result<std::unique_ptr<RE2>> rx = common::compilePattern(list->pattern);
  if (!rx.ok()) return common::fail("Invalid pattern in " + path + ": " + rx.error());
  *text = list->pattern;
  if (!list->pattern.empty()) *compiled = std::move(rx).value();
  if (networks) {
    for (const std::string& line : list->lines)
      if (std::optional<common::Network> n = common::parseNetwork(line)) networks->push_back(*n);
  }
  return common::Status::success();
}

}  // namespace

common::Result<TrustList> trustListPattern(const std::string& pathtofile, Notes& notes) {
  TrustList list;
  if (!exists(pathtofile)) {
    notes.push_back({Note::Warn, contract::kFile + pathtofile + contract::kNotFound});
    return list;
  }
  bool regular = false, directory = false;
  int fd = openInput(pathtofile, &regular, &directory);
  if (fd < 0) return common::fail(contract::kFailedOpen + pathtofile);
  // A directory reads as an empty list, as it always has; anything else
  // that is not a file (a FIFO, a device) cannot be a list anyone meant,
  // and trusting nothing without a word would block trusted hosts.
  if (!regular && !directory) {
    ::close(fd);
    return common::fail(contract::kFailedOpen + pathtofile + " - not a regular file");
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
    list.lines.emplace_back(line);
  }
  ::close(fd);
  if (!list.pattern.empty()) list.pattern.erase(0, 1);

  if (count > 0) notes.push_back({Note::Echo, list.pattern + "\n"});
  return list;
}

void tell(const Notes& notes, const logging::Logger& logger,
          const std::function<void(std::string_view)>& echo) {
  for (const Note& note : notes) {
    if (note.kind == Note::Echo)
      echo(note.text);
    else if (note.kind == Note::Debug)
      logger.Debug(note.text);
    else
      logger.Warn(note.text);
  }
}

std::vector<std::string> settingsMessages(const Config& cfg) {
  return {contract::kTrustedIP + logging::quote(cfg.Common.TrustedIP),
          contract::kTrustedDNS + logging::quote(cfg.Common.TrustedDNS),
          contract::kDatabase + logging::quote(cfg.Common.DataFile)};
}

namespace {

// " (conf.d/NAME.xml)" after a value a drop-in gave, nothing after one of
// config.xml's: without drop-ins the lines read as they always have.
std::string from(const Origins& origins, std::string_view path) {
  auto at = origins.find(path);
  return at == origins.end() ? "" : " (" + at->second + ")";
}

// The rule's name and whether it runs: " (disabled)" as ever, and where a
// drop-in added the rule or set its <enable>.
template <typename Rule>
std::string ruleHead(const std::string& kind, const Rule& r, std::string_view enablePath) {
  std::string head = kind + " " + logging::quote(r.Name);
  if (!r.AddedBy.empty()) head += " (" + r.AddedBy + ")";
  auto at = r.Origin.find(enablePath);
  if (at != r.Origin.end())
    return head + (r.Enable ? " (enabled in " : " (disabled in ") + at->second + ")";
  return head + (r.Enable ? "" : " (disabled)");
}

std::string logfileRuleLine(const LogfileRule& r) {
  constexpr std::string_view kRule = "logmonitor/logfilerule/";
  auto of = [&](std::string_view element) {
    return from(r.Origin, std::string(kRule) + std::string(element));
  };
  std::string source = r.Journal.empty() ? "file " + r.LogPath + of("logpath")
                                         : "journal " + r.Journal + of("journal");
  if (!r.JournalDir.empty()) source += " in " + r.JournalDir + of("journaldir");
  if (!r.Journal.empty() && !r.LogPath.empty())
    source += ", else file " + r.LogPath + of("logpath");
  return ruleHead("log-file rule", r, "logmonitor/logfilerule/enable") + ": " + source +
         ", interval " + std::to_string(r.Interval) + of("interval") + ", timesmax " +
         std::to_string(r.TimesMax) + of("timesmax") + ", findtime " + std::to_string(r.FindTime) +
         of("findtime");
}

}  // namespace

std::vector<std::string> effectiveSettings(const Config& cfg, const std::string& controlSocket) {
  const Settings& s = cfg.Settings;
  const Origins& o = cfg.SettingOrigin;
  std::vector<std::string> lines = {
      "firewall mode: " + s.FirewallMode + from(o, "settings/firewall/mode"),
      std::string("Docker support: ") + (s.SupportDocker ? "on" : "off") +
          from(o, "settings/supportDocker/enable"),
      "IPv6 prefix: " + std::to_string(s.IPv6Prefix) + from(o, "settings/ipv6/prefix"),
      "control socket: " + (controlSocket.empty() ? std::string("off") : controlSocket) +
          from(o, "settings/control/socket"),
  };
  for (const HoneypotRule& r : cfg.Honeypot)
    lines.push_back(ruleHead("honeypot rule", r, "honeypot/honeypotrule/enable") + ": port " +
                    r.Bind + from(r.Origin, "honeypot/honeypotrule/bind"));
  for (const LogfileRule& r : cfg.LogMonitor) lines.push_back(logfileRuleLine(r));
  for (std::string& line : featureLines(cfg)) lines.push_back(std::move(line));
  // What each drop-in changed, the values these lines do not show too.
  for (const DropInRead& d : cfg.DropIns) {
    std::string line = "drop-in " + d.file + ":";
    for (size_t i = 0; i < d.changes.size(); ++i) (line += i ? "; " : " ") += d.changes[i];
    lines.push_back(d.changes.empty() ? line + " no change" : line);
  }
  return lines;
}

std::vector<std::string> featureLines(const Config& cfg) {
  std::vector<std::string> lines;
  const fleet::FleetSettings& f = cfg.Settings.Fleet;
  if (f.enable)
    lines.push_back("fleet: servers " + fleet::redactedUrls(f.url) + ", stream " + f.stream +
                    ", subject " + f.subject + ", node " + f.node + ", TLS " +
                    (f.ca.empty() ? "off" : "on") + ", signing " + (f.signing ? "on" : "off") +
                    ", accept unban " + (f.acceptUnban ? "on" : "off"));
  for (const BlockList& l : cfg.BlockLists)
    lines.push_back("block list " + logging::quote(l.Name) + ": " +
                    common::withoutUserInfo(l.Source) + ", mode " + (l.Watch ? "watch" : "block") +
                    ", refresh " + std::to_string(listRefresh(l)) + " s");
  for (const notify::Target& t : cfg.Notify)
    lines.push_back("notify target " + logging::quote(t.Name) + ": " + t.Kind + ", events " +
                    (t.Events.empty() ? std::string("block") : t.Events));
  return lines;
}

namespace {

// Every failure of a check, in the order found. The notes that came after
// the first are dropped at the end: a failed start says what it always
// said, its first failure, and a check lists the others.
struct Failures {
  std::vector<std::string>* all;  // null: the first failure ends the check
  Notes& notes;
  std::vector<std::string> found;
  size_t notesAtFirst = 0;

  // Whether the check goes on after s.
  bool add(const common::Status& s) {
    if (s.ok()) return true;
    if (found.empty()) notesAtFirst = notes.size();
    found.push_back(s.error());
    return all != nullptr;
  }
  common::Status end() {
    if (found.empty()) return common::Status::success();
    notes.resize(notesAtFirst);
    if (all) *all = found;
    return common::fail(found.front());
  }
};

// One enabled log-file rule, its filter applied already (filtered).
common::Status checkEnabledLogfileRule(const Config& cfg, LogfileRule& rule,
                                       const common::Status& filtered, Notes& notes) {
  if (!filtered.ok()) return filtered;
  if (common::Status checked = checkLogfileRule(rule, notes); !checked.ok()) return checked;
  rule.IPv6Prefix = cfg.Settings.IPv6Prefix;
  return common::Status::success();
}

void checkRulesInto(Config& cfg, Failures& failures) {
  if (cfg.Honeypot.empty() && cfg.LogMonitor.empty()) {
    failures.add(common::fail(contract::kNoRules));
    return;
  }
  for (const HoneypotRule& rule : cfg.Honeypot) {
    if (!rule.Enable) continue;
    if (!failures.add(checkHoneypotRule(rule))) return;
  }
  for (LogfileRule& rule : cfg.LogMonitor) {
    // A disabled rule's filter is filled in where it can be (test-rule
    // tries such rules, status names them), but only an enabled rule needs it.
    common::Status filtered = applyFilter(rule, cfg.Common.FilterDirs);
    if (!rule.Enable) {
      if (rule.Name.empty()) rule.Name = rule.Filter;
      continue;
    }
    if (!failures.add(checkEnabledLogfileRule(cfg, rule, filtered, failures.notes))) return;
  }
}

}  // namespace

common::Status checkRules(Config& cfg, Notes& notes, std::vector<std::string>* all) {
  Failures failures{all, notes, {}};
  checkRulesInto(cfg, failures);
  return failures.end();
}

namespace {

bool isListName(const std::string& name) {
  if (name.empty() || name.size() > 20) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Names the firewall's sets take, sources the lists can read, refreshes
// that do not hammer a public server.
common::Status checkBlockLists(std::vector<BlockList>& lists, const std::string& daemonMode) {
  const std::string bad = "Invalid configuration. Block list ";
  const bool daemonWatches =
      common::parseWatchMode(trimSpace(daemonMode)) == common::WatchMode::watch;
  for (size_t i = 0; i < lists.size(); ++i) {
    BlockList& l = lists[i];
    l.Name = std::string(trimSpace(l.Name));
    l.Source = std::string(trimSpace(l.Source));
    l.CA = std::string(trimSpace(l.CA));
    if (!isListName(l.Name))
      return common::fail(bad + logging::quote(l.Name) +
                          ": a name is 1 to 20 of the letters A-Z a-z, digits, _ and -");
    for (size_t k = 0; k < i; ++k)
      if (lists[k].Name == l.Name)
        return common::fail(bad + logging::quote(l.Name) + " given twice");
    const bool url = l.Source.starts_with("http://") || l.Source.starts_with("https://");
    if (!url && !l.Source.starts_with("/"))
      return common::fail(bad + logging::quote(l.Name) +
                          ": <source> must be an absolute path or an http:// or https:// URL");
    if (l.Refresh != 0 && l.Refresh < kMinListRefresh)
      return common::fail(bad + logging::quote(l.Name) + ": <refresh> must be at least " +
                          std::to_string(kMinListRefresh) + " seconds");
    if (!l.CA.empty() && !l.CA.starts_with("/"))
      return common::fail(bad + logging::quote(l.Name) + ": <ca> must be an absolute path");
    const std::string_view mode = trimSpace(l.Mode);
    const std::optional<common::WatchMode> m =
        mode.empty() ? common::WatchMode::block : common::parseWatchMode(mode);
    if (!m) return common::fail(bad + logging::quote(l.Name) + ": <mode> must be block or watch");
    l.Watch = *m == common::WatchMode::watch || daemonWatches;
  }
  return common::Status::success();
}

// The firewall mode: a word like a boolean, blanks around it do not count.
common::Status checkFirewallMode(std::string& mode) {
  mode = std::string(trimSpace(mode));
  if (mode.empty()) mode = kIptables;
  if (mode != kIptables && mode != kNftables)
    return common::fail("Invalid configuration. Parameter <firewall><mode> is " +
                        logging::quote(mode) + " - use iptables or nftables");
  return common::Status::success();
}

// The load once the document is decoded: the firewall mode, the trust
// lists, the IPv6 prefix, the rules and the fleet, in that order; with
// failures.all, on past a failure to find the others.
void checkConfig(const std::string& dir, Config& cfg, Failures& failures) {
  if (!failures.add(checkFirewallMode(cfg.Settings.FirewallMode))) return;

  CommonParameter& common = cfg.Common;
  Notes& notes = failures.notes;
  const std::string database(trimSpace(cfg.Settings.Database));
  common.DataFile = database.empty()          ? dir + "/ipdb.csv"
                    : database.front() == '/' ? database
                                              : dir + "/" + database;
  common.FilterDirs = filterDirs(dir);
  if (!failures.add(trustPattern(dir + "/trusted-ip.txt", &common.TrustedIP,
                                 &common.TrustedIPPattern, notes, &common.TrustedNetworks)))
    return;
  if (!failures.add(trustPattern(dir + "/trusted-dns.txt", &common.TrustedDNS,
                                 &common.TrustedDNSPattern, notes)))
    return;

  if (cfg.Settings.IPv6Prefix < 1 || cfg.Settings.IPv6Prefix > 128)
    if (!failures.add(
            common::fail("Invalid configuration. Setting <ipv6><prefix> must be 1 to 128, found " +
                         std::to_string(cfg.Settings.IPv6Prefix))))
      return;
  if (!failures.add(checkPolicies(cfg))) return;
  const size_t before = failures.found.size();
  checkRulesInto(cfg, failures);
  if (failures.found.size() > before && !failures.all) return;
  if (!failures.add(checkBlockLists(cfg.BlockLists, cfg.Settings.BlockMode))) return;
  // Leaves a disabled fleet alone; its texts never hold a file's content.
  if (common::Status fleet = fleet::checkFleetSettings(cfg.Settings.Fleet); !fleet.ok())
    failures.add(common::fail("Invalid configuration. " + fleet.error()));
  if (common::Status targets = notify::checkTargets(cfg.Notify); !targets.ok())
    failures.add(common::fail("Invalid configuration. " + targets.error()));
}

}  // namespace

Loaded load(const std::string& cfgdir) {
  common::Result<std::string> dir = findConfigDir(cfgdir);
  if (!dir.ok()) return {{}, {}, common::fail(dir.error()), {dir.error()}};
  common::Result<Decoded> decoded = decodeFile(dir.value());
  if (!decoded.ok()) return {{}, {}, common::fail(decoded.error()), {decoded.error()}};
  Notes read;
  if (common::Status over = readDropIns(dir.value(), decoded->config, read, decoded->unknown);
      !over.ok())
    return {{}, {}, common::fail(over.error()), {over.error()}};
  Loaded loaded{{}, std::move(decoded->unknown), std::move(decoded->config), {}};
  // Passed over, as ever, but said: a misspelt element falls back to its
  // default without a word otherwise.
  for (const std::string& path : loaded.unknown)
    loaded.notes.push_back({Note::Warn, unknownElementText(path)});
  loaded.notes.insert(loaded.notes.end(), read.begin(), read.end());
  Failures failures{&loaded.errors, loaded.notes, {}};
  checkConfig(dir.value(), loaded.config.value(), failures);
  if (common::Status checked = failures.end(); !checked.ok())
    loaded.config = common::fail(checked.error());
  return loaded;
}

std::string unknownElementText(const std::string& path) {
  return "unknown element " + path + " is ignored - check its spelling";
}

}  // namespace conf
