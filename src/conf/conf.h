// Configuration: finds the configuration directory, reads config.xml and
// the drop-ins of its conf.d/ over it, validates the enabled rules, fills in defaults, compiles
// every pattern once, and turns the two trust lists into search patterns. The load writes nothing:
// what it has to say comes back as notes, and an error as the text the caller logs as Fatal. The
// Config is read-only once load returns. decode.cpp reads and decodes the document, dropin.cpp lays
// the drop-ins over it, check.cpp reads the trust lists and checks the rules.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/journalmatch.h"
#include "common/policy.h"
#include "common/result.h"
#include "fleet/settings.h"
#include "logging/logging.h"
#include "notify/settings.h"

namespace conf {

// Set by the loader, never by the document.
struct CommonParameter {
  std::string TrustedIP;                         // pattern from trusted-ip.txt, empty without one
  std::string TrustedDNS;                        // pattern from trusted-dns.txt, empty without one
  std::string DataFile;                          // settings/database/path, else {dir}/ipdb.csv
  std::shared_ptr<const RE2> TrustedIPPattern;   // null without a pattern line
  std::vector<common::Network> TrustedNetworks;  // the CIDR lines of trusted-ip.txt
  std::shared_ptr<const RE2> TrustedDNSPattern;  // null without a list
  // Where <filter> names are looked up, in this order (conf/filter.h).
  std::vector<std::string> FilterDirs;
};

struct Settings {
  bool SupportDocker = false;  // settings/supportDocker/enable
  fleet::FleetSettings Fleet;  // settings/fleet/*; checked and completed at load when enabled
  int64_t IPv6Prefix = 128;    // settings/ipv6/prefix: 1 to 128
  // settings/control/socket: absent gives the default path, an empty
  // element turns the control socket off.
  std::optional<std::string> ControlSocket;
  std::string ControlGroup;  // settings/control/group; may be empty
  // settings/firewall/mode: kIptables or kNftables, checked at load (an
  // empty element, like a missing one, gives kIptables).
  std::string FirewallMode = "iptables";
  // settings/metrics/listen: host:port of the HTTP listener serving the
  // metrics; absent or empty: none.
  std::string MetricsListen;
  // settings/log/level: the log level as -v takes it; absent: -v's. A
  // reload sets it at once.
  std::optional<int64_t> LogLevel;
  // settings/database/path: the offender database; absent or empty:
  // ipdb.csv in the configuration directory, where it always was. A
  // relative path is taken from the configuration directory.
  std::string Database;
  // settings/block/*: the block policy of rules that give none of their
  // own (times, mode), how long records are kept, and whether the host's
  // own addresses are never blocked. Texts as given, checked at load
  // (checkPolicies); empty: the defaults of common/policy.h.
  std::string BlockTimes, ForgetAfter, BlockMode, OwnAddresses;
};

inline constexpr const char* kIptables = "iptables";
inline constexpr const char* kNftables = "nftables";

// Where the values of a rule or of the settings come from when it is not
// config.xml: the drop-in ("conf.d/NAME.xml") that gave them last, by the
// path of their row in the settings table. Empty without drop-ins.
using Origins = std::map<std::string, std::string, std::less<>>;

// A rule's own block policy (blocktimes, mode, ports), texts as given and
// checked at load; empty: the settings' (ports: every port).
struct RulePolicyText {
  std::string BlockTimes, Mode, Ports;
};

struct HoneypotRule {
  std::string Name;
  std::string Bind;  // host:port
  bool Enable = false;
  RulePolicyText Policy;
  Origins Origin;
  std::string AddedBy;  // the drop-in that added the rule; empty: config.xml
};

// A rule reads a log file (LogPath), the systemd journal (Journal, with
// JournalDir for a directory other than the system's), or names both: then
// it reads the journal when the journal has entries for its matches, else
// the file, chosen when the rule starts (monitor/source.h).
struct LogfileRule {
  std::string Name;
  std::string LogPath;
  std::string Error;    // pattern of an offending line
  std::string Exclude;  // pattern of lines to ignore; may be empty
  std::string IP;       // pattern that yields the address
  int64_t TimesMax = 0;
  int64_t Interval = 0;
  bool Enable = false;
  // Seconds within which TimesMax lines make an offender, across passes;
  // not greater than Interval (0 when not given): each pass on its own.
  int64_t FindTime = 0;
  std::string Journal;     // journal matches as journalctl takes them
  std::string JournalDir;  // empty: the system journal
  // Compiled at load for enabled rules.
  std::shared_ptr<const RE2> ErrorPattern, ExcludePattern, IPPattern;
  common::JournalMatches JournalMatches;  // of Journal
  // settings/ipv6/prefix, written in at load: below 128, IPv6 lines are
  // counted per network of this length, the unit the blocker blocks.
  int64_t IPv6Prefix = 128;
  // The filter (conf/filter.h) the rule takes what it does not give
  // itself from; empty: none. Resolved at load.
  std::string Filter;
  // Seconds without a line read after which the rule is reported silent;
  // absent: kDefaultSilentAfter, 0: never (silentAfter()).
  std::optional<int64_t> SilentAfter;
  RulePolicyText Policy;
  Origins Origin;
  std::string AddedBy;  // the drop-in that added the rule; empty: config.xml
};

// A block list (<blocklists><blocklist>): networks known bad, read from a
// file or fetched over HTTP(S) every Refresh seconds (blocklist/lists.h).
// Checked at load: a name of 1 to 20 of A-Z a-z 0-9 _ -, once only; a
// source that is an absolute path or an http:// or https:// URL; a refresh
// of at least kMinListRefresh (0, not given: kDefaultListRefresh); a mode
// of block (the default) or watch. Watch, from the list's mode or the
// daemon's (settings/block/mode): the list counts what it would refuse and
// refuses nothing.
struct BlockList {
  std::string Name;
  std::string Source;
  int64_t Refresh = 0;
  std::string Mode;    // as given: "", "block" or "watch"
  bool Watch = false;  // the loader's: Mode or the daemon's mode is watch
  std::string CA;      // a CA file for an https source; empty: the system's
  Origins Origin;
  std::string AddedBy;  // the drop-in that added the list; empty: config.xml
};
inline constexpr int64_t kDefaultListRefresh = 24 * 60 * 60;
inline constexpr int64_t kMinListRefresh = 60;
inline int64_t listRefresh(const BlockList& list) {
  return list.Refresh == 0 ? kDefaultListRefresh : list.Refresh;
}

// A drop-in as the load read it: its name ("conf.d/NAME.xml") and what it
// changed, in its order ("settings/log/level", "log-file rule "x": enable",
// "new honeypot rule "y"").
struct DropInRead {
  std::string file;
  std::vector<std::string> changes;
};

// A rule that has read nothing for a day reads the wrong source, or its
// service stopped logging: either way it protects nothing.
inline constexpr int64_t kDefaultSilentAfter = 24 * 60 * 60;
inline int64_t silentAfter(const LogfileRule& rule) {
  return rule.SilentAfter.value_or(kDefaultSilentAfter);
}

struct Config {
  CommonParameter Common;
  conf::Settings Settings;
  std::vector<HoneypotRule> Honeypot;   // document order
  std::vector<LogfileRule> LogMonitor;  // document order; a drop-in's new rules after
  std::vector<BlockList> BlockLists;    // likewise
  std::vector<notify::Target> Notify;   // notify/target, document order; checked at load
  Origins SettingOrigin;                // of the rows below settings/
  std::vector<DropInRead> DropIns;      // in the order read
};

// How a reload takes a setting: applied live, by restarting its rule, by
// restarting the fleet, or not at all (a restart is needed, and a reload
// that changes it is refused). Unset is no class: every row has one.
enum class Reload { Unset, live, rule, fleet, restart };
// The part of the running daemon that applies a change of the setting.
// policy: the blocker's block policy (policiesOf).
enum class Applier { Unset, logger, blocker, detectors, fleet, notifier, startUp, lists, policy };

// One row of the settings table: an element of config.xml (path below the
// root) or a value the loader sets (path naming its file), what a reload
// does with it, and who applies it. value gives the setting as a text that
// differs when the setting does; a restart row's refusal names it with
// label: LABEL "WAS" -> "IS" needs a restart. note: a Warn a reload
// says when the setting changed, or null.
struct SettingRow {
  std::string_view path;
  bool (*store)(Config& cfg, const std::string& text);  // null: set by the loader
  std::string (*value)(const Config& cfg);
  Reload reload = Reload::Unset;
  Applier applier = Applier::Unset;
  const char* label = nullptr;
  const char* note = nullptr;
};

// Every setting a configuration has, in the order a reload names them.
std::span<const SettingRow> settingRows();

// Whether two rules run alike: every rule row of the settings table gives
// the same value for both (and, for log-file rules, the IPv6 prefix the
// load wrote in). A reload restarts a rule that does not.
bool sameRule(const HoneypotRule& a, const HoneypotRule& b);
bool sameRule(const LogfileRule& a, const LogfileRule& b);

// The control socket when settings/control/socket is absent.
inline constexpr const char* kDefaultControlSocket = "/run/ulvo/ulvo.sock";

// The IP pattern of a log-file rule that names none.
inline constexpr const char* kDefaultIPPattern = R"((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))";

// The boolean words of the configuration and the database: "1", "t", "T",
// "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
bool boolWord(std::string_view text, bool* value);

// config.xml is read in pieces and refused beyond this size: a
// configuration has no reason to be larger, and an endless file must not
// fill the memory.
inline constexpr size_t kMaxConfigBytes = 4 * 1024 * 1024;

// The longest rule name: it is written into every database line of the
// rule's offenders, and each line must stay loadable.
inline constexpr size_t kMaxRuleName = 256;

// What a load has to say, in the order it came: Warn messages, and the
// trust lists' echo, which the daemon writes on standard output.
struct Note {
  enum Kind { Warn, Echo, Debug } kind;
  std::string text;  // an echo ends with "\n"
};
using Notes = std::vector<Note>;

// Says the notes as the daemon always has: the Warn (and Debug) messages
// through the logger, each echo to echo.
void tell(const Notes& notes, const logging::Logger& logger,
          const std::function<void(std::string_view)>& echo);

// A decoded document, and the paths ("config/settings/docker", the root's
// own name first) of the elements it gave that mean nothing here, each
// once, in document order; what lies inside such an element is not listed.
struct Decoded {
  Config config;
  std::vector<std::string> unknown;
};

// Decodes a config.xml document; nullopt when it is refused (not
// well-formed, not UTF-8, an entity beyond the predefined five, a value
// that is neither a boolean word nor an integer where one is expected).
std::optional<Decoded> decodeConfig(std::string_view doc);

// Checks a decoded configuration as the load does after the trust lists:
// at least one rule, and every enabled rule complete and valid; writes the
// defaults and the IPv6 prefix into the log-file rules and compiles their
// patterns. Fails with the Fatal text of the first failure; all, when
// given, takes every failure, the checks going on past each.
common::Status checkRules(Config& cfg, Notes& notes, std::vector<std::string>* all = nullptr);

// Loads and validates the configuration of cfgdir (the -c value, may be
// empty: then "." and "/etc/ulvo" are searched). An unknown element does
// not fail the load: old configuration directories keep working, and each
// is a Warn note (unknownElementText), the first notes of the load.
// After config.xml come the drop-ins, CONFIGDIR/conf.d/*.xml in name order
// (readDropIns), each laid over what came before; without conf.d/ the load
// is what it always was.
struct Loaded {
  Notes notes;  // also of a failed load: they come before its Fatal
  // As Decoded gives them, once the documents decoded; a drop-in's as
  // "conf.d/NAME.xml:PATH".
  std::vector<std::string> unknown;
  common::Result<Config> config;
  // Every failure the load found, its Fatal text first; the checks go on
  // past a failure where they can (not past a document that is refused).
  std::vector<std::string> errors;
};
Loaded load(const std::string& cfgdir);

// What is said of an element that means nothing here (its path as Decoded
// gives it).
std::string unknownElementText(const std::string& path);

// The drop-ins of the configuration directory dir: every regular file of
// dir/conf.d whose name ends in ".xml" and does not begin with ".", in
// byte order of the names, each read and laid over cfg: a setting it
// gives replaces config.xml's; a rule whose name (and kind) is that of a
// rule before it changes only the elements the drop-in gives, every rule
// of that name alike; any other rule is added. Each drop-in read is a
// Debug note; unknown takes the unknown elements. No conf.d/: nothing
// changes. Fails with the Fatal text of a file that cannot be read or a
// document that is refused, naming the file, line and column.
common::Status readDropIns(const std::string& dir, Config& cfg, Notes& notes,
                           std::vector<std::string>& unknown);

// The directory of the drop-ins below the configuration directory.
inline constexpr const char* kDropInDir = "conf.d";

// Where the configuration lives, as load finds it: the -c value alone,
// else "." before "/etc/ulvo"; fails with the Fatal text when config.xml
// is not there.
common::Result<std::string> findConfigDir(const std::string& cfgdir);

// The defaults and compiled patterns of a log-file rule, as the loader
// gives them to every enabled rule (with its Warn notes); for a disabled
// rule that is to be tried. Fails with the Fatal text of a missing error
// pattern or one that does not compile.
common::Status completeLogfileRule(LogfileRule& rule, Notes& notes);

// The settings the daemon logs at start, one message each.
std::vector<std::string> settingsMessages(const Config& cfg);

// What the configuration comes to, for an administrator: firewall mode,
// Docker support, IPv6 prefix, the control socket (its path as the control
// server takes it, empty: off), then per rule its source and, for a
// log-file rule, interval, timesmax and findtime, then featureLines. One line each. A value
// a drop-in gave is followed by " (conf.d/NAME.xml)", a rule a drop-in
// added names it after its own name, and each drop-in ends the list with a
// line of what it changed; without drop-ins the lines are as they were.
std::vector<std::string> effectiveSettings(const Config& cfg, const std::string& controlSocket);

// The block policy of every rule by its name, the settings' for any
// other, from a configuration checkPolicies passed.
common::Policies policiesOf(const Config& cfg);

// Fails with the Fatal text of the first block-policy text that does not
// read (a schedule, a forget delay, a mode, a port list, a switch).
common::Status checkPolicies(const Config& cfg);

// What ulvoctl check says of each rule's policy, one line per rule after
// one of the settings': "honeypot rule "x": block times 1h 1d 1w, mode
// block, ports all".
std::vector<std::string> policyLines(const Config& cfg);
// Whether the configuration gives any block-policy element; without one
// the check shows no policy lines, as before the policy existed.
bool givesPolicy(const Config& cfg);

// What effectiveSettings says of the fleet (when enabled), each block list
// and each notify target, one line each after the rules; none for a
// configuration without them. URLs are shown without user:password, a target never with its URL
// or secret.
std::vector<std::string> featureLines(const Config& cfg);

// Joins the kept lines of a trust-list file with "|"; the joined text and
// "\n" is an Echo note when the file held any line. A missing file gives a
// Warn note and the empty text; a file that cannot be opened fails.
// lines: the kept lines one by one.
struct TrustList {
  std::string pattern;
  std::vector<std::string> lines;
};
common::Result<TrustList> trustListPattern(const std::string& pathtofile, Notes& notes);

}  // namespace conf
