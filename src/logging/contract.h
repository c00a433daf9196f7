// The fixed parts of the log and error lines that administrators' log
// watchers read. They match these bytes exactly, misspellings included
// ("patern", "encode", "bocked", "Reseter", "amound of fileds"): none of
// them may change, not even to mend a word. A line is its pieces joined with
// the variable parts as each comment shows (IP, RULE, ... stand for those),
// at the call sites named; a new message that is no contract stays out.
//
// The pieces are character arrays rather than string_views so that they
// join with a std::string by + as the literals they stand for did, and go
// into a logging::Batch line unchanged. ULVO_VERSION comes from the build.
#pragma once

namespace contract {

// ---------------------------------------------------------------------------
// Start and stop (supervisor/daemon.cpp, ulvo.cpp): an empty line, the
// start line, an empty line, then the settings (conf::settingsMessages).

inline constexpr char kStart[] = "Start bad IP blocker. Version " ULVO_VERSION " Running on linux";
// "Stop bad IP blocker on SIGTERM - the blocks stay in force"
inline constexpr char kStopOnSig[] = "Stop bad IP blocker on SIG";
inline constexpr char kStopBlocksStay[] = " - the blocks stay in force";
// "Trusted IP \"PATTERN\"", "Trusted DNS \"PATTERN\"", "Database \"PATH\""
inline constexpr char kTrustedIP[] = "Trusted IP ";
inline constexpr char kTrustedDNS[] = "Trusted DNS ";
inline constexpr char kDatabase[] = "Database ";

// ---------------------------------------------------------------------------
// The configuration's Fatal texts and warnings (conf/).

// "Config file DIR/config.xml not found"
inline constexpr char kConfigFile[] = "Config file ";
inline constexpr char kConfigNotFound[] = "/config.xml not found";
inline constexpr char kNoConfigFile[] =
    "Config file ./config.xml or /etc/ulvo/config.xml not found.";
// "Failed encode configuration file \"DIR\" Check with xmllint if file XML
// conform.\n" followed by the file, the place and the reason.
inline constexpr char kFailedEncode[] = "Failed encode configuration file ";
inline constexpr char kCheckXmllint[] = " Check with xmllint if file XML conform.\n";
inline constexpr char kNoRules[] = "Invalid configuration. No rules defined.";
inline constexpr char kHoneypotWithoutName[] =
    "Invalid configuration. One Honeypot rule without parameter \"name\"";
inline constexpr char kLogmonitorWithoutName[] =
    "Invalid configuration. One Logmonitor rule without parameter \"name\"";
// "Invalid configuration. In rule \"RULE\" missing parameter bind" and the
// rule's other faults after the rule's name.
inline constexpr char kInRule[] = "Invalid configuration. In rule ";
inline constexpr char kMissingBind[] = " missing parameter bind";
inline constexpr char kMissingLogpath[] = " missing parameter logpath";
inline constexpr char kMissingError[] = " missing parameter <error>";
// "Invalid configuration. In rule \"RULE\" logfile PATH not found"
inline constexpr char kLogfile[] = " logfile ";
inline constexpr char kNotFound[] = " not found";
// "Rule \"RULE\" set parameter <ip> default value \"PATTERN\"" (Warn)
inline constexpr char kRule[] = "Rule ";
inline constexpr char kDefaultIP[] = " set parameter <ip> default value ";
inline constexpr char kDefaultTimesmax[] = " set parameter <timesmax> default value ";
inline constexpr char kDefaultInterval[] = " set parameter <interval> default value ";
// "Rule \"RULE\" invalid patern in element <error>: REASON"
inline constexpr char kBadErrorPatern[] = " invalid patern in element <error>: ";
inline constexpr char kBadExcludePatern[] = " invalid patern in element <exclude>: ";
inline constexpr char kBadIPPatern[] = " invalid patern in parameter <ip>: ";
// "File PATH not found" (Warn), "Failed open PATH"
inline constexpr char kFile[] = "File ";
inline constexpr char kFailedOpen[] = "Failed open ";

// ---------------------------------------------------------------------------
// The database, ipdb.csv (manager/ipdb.cpp).

// "Record in database contains invalid amound of fileds. Should be 8.
// Found N. Line L"
inline constexpr char kBadFieldCount[] =
    "Record in database contains invalid amound of fileds. Should be 8. Found ";
inline constexpr char kDotLine[] = ". Line ";
inline constexpr char kLine[] = " Line ";
inline constexpr char kEmptyFirst[] = "Database contains empty first occurence data-time ip ";
inline constexpr char kEmptyLast[] = "Database contains empty last occurence data-time ip ";
// "Database contains invalid timestamp TEXT ip IP. Line L"
inline constexpr char kBadTimestamp[] = "Database contains invalid timestamp ";
inline constexpr char kIp[] = " ip ";
// "Database contains invalid counter TEXT ip IP Set counter 1. Line L"
inline constexpr char kBadCounter[] = "Database contains invalid counter ";
inline constexpr char kSetCounter1[] = " Set counter 1. Line ";
// "Database contains invalid blocking status rule ip IP. Set true. Line L"
inline constexpr char kBadBlocked[] = "Database contains invalid blocking status rule ip ";
inline constexpr char kSetTrue[] = ". Set true. Line ";
// "Database contains empty rule ip IP Set \"Unknown rule\". Line L"
inline constexpr char kEmptyRule[] = "Database contains empty rule ip ";
inline constexpr char kSetUnknownRule[] = " Set \"Unknown rule\". Line ";
inline constexpr char kUnknownRule[] = "Unknown rule";
inline constexpr char kFailedCreateCsv[] = "Failed create new csv file ";
inline constexpr char kFailedOpenCsv[] = "Failed open csv file ";
// "Failed read csv file PATH Line L REASON"
inline constexpr char kFailedReadCsv[] = "Failed read csv file ";
// "Failed to create cvs file PATH Last error REASON"
inline constexpr char kFailedCreateCvs[] = "Failed to create cvs file ";
inline constexpr char kLastError[] = " Last error ";
// "Failed write line \"LINE\" to csv"
inline constexpr char kFailedWriteLine[] = "Failed write line \"";
inline constexpr char kToCsv[] = "\" to csv";
// "Load database with N records"
inline constexpr char kLoadDatabase[] = "Load database with ";
inline constexpr char kRecords[] = " records";

// ---------------------------------------------------------------------------
// The blocker (manager/manager.cpp, manager/admin.cpp).

// "Blocker got bad ip \"IP\" rule \"RULE\""
inline constexpr char kGotBadIp[] = "Blocker got bad ip ";
inline constexpr char kRuleWord[] = " rule ";
// "Blocker drop invalid ip \"IP\" rule \"RULE\" - not an IPv4 address"
inline constexpr char kDropInvalid[] = "Blocker drop invalid ip ";
inline constexpr char kNotIPv4[] = " - not an IPv4 address";
// "Blocker drop loopback ip \"IP\" rule \"RULE\" - never blocked"
inline constexpr char kDropLoopback[] = "Blocker drop loopback ip ";
inline constexpr char kNeverBlocked[] = " - never blocked";
// "Blocker drop ip IP rule \"RULE\" - a NATS server of the fleet, never
// blocked"; at start "Initial skip ip IP - a NATS server ..."
inline constexpr char kDropIp[] = "Blocker drop ip ";
inline constexpr char kNatsServer[] = " - a NATS server of the fleet, never blocked";
// "Blocker faked hostname \"HOST\" ip IP is not forward-confirmed - block
// anyway"
inline constexpr char kFakedHostname[] = "Blocker faked hostname ";
inline constexpr char kNotConfirmed[] = " is not forward-confirmed - block anyway";
// "Blocker block single ip IP instead of NETWORK - the network holds
// trusted IP"
inline constexpr char kBlockSingle[] = "Blocker block single ip ";
inline constexpr char kInsteadOf[] = " instead of ";
inline constexpr char kHoldsTrusted[] = " - the network holds trusted ";
// "Fleet unban of ip \"IP\" from node NODE not applied - not blocked", or
// "... not applied - blocked by the local rule \"RULE\""
inline constexpr char kFleetUnban[] = "Fleet unban of ip ";
inline constexpr char kFromNode[] = " from node ";
inline constexpr char kNotApplied[] = " not applied - ";
inline constexpr char kNotBlocked[] = "not blocked";
inline constexpr char kLocalRule[] = "blocked by the local rule ";
// "Blocker skip trusted hostname MATCH", "Blocker skip trusted IP IP"
inline constexpr char kSkipTrustedHostname[] = "Blocker skip trusted hostname ";
inline constexpr char kSkipTrustedIP[] = "Blocker skip trusted IP ";
// "The ip IP is already bocked"
inline constexpr char kTheIp[] = "The ip ";
inline constexpr char kAlreadyBocked[] = " is already bocked";
// "Block new bad IP IP HOST", "Block known bad IP IP HOST counter N"
inline constexpr char kBlockNew[] = "Block new bad IP ";
inline constexpr char kBlockKnown[] = "Block known bad IP ";
inline constexpr char kCounter[] = " counter ";
// A rule or daemon that only watches: "Would block ip IP HOST rule
// \"RULE\" for DURATION - watch only" (Info).
inline constexpr char kWouldBlock[] = "Would block ip ";
inline constexpr char kFor[] = " for ";
inline constexpr char kWatchOnly[] = " - watch only";
// A block's share that ended while others go on: "Reset ip IP HOST - still
// blocked on ports 22,80" (or "on every port").
inline constexpr char kStillBlockedOn[] = " - still blocked on ";
// "Unblock ip IP HOST" and where the request came from: " on request from
// fleet node NODE" or " on request from the control socket (PEER)"
inline constexpr char kUnblock[] = "Unblock ip ";
inline constexpr char kOnRequestFrom[] = " on request from ";
inline constexpr char kFromFleetNode[] = " on request from fleet node ";
inline constexpr char kFromControlSocket[] = " on request from the control socket (";
// "Remove ip IP HOST from database"
inline constexpr char kRemove[] = "Remove ip ";
inline constexpr char kFromDatabase[] = " from database";
// "Error by executing block command for IP REASON", likewise unblock
inline constexpr char kBlockFailed[] = "Error by executing block command for ";
inline constexpr char kUnblockFailed[] = "Error by executing unblock command for ";
// The requestor of a save, "Blocker save in \"PATH\" N records" (Debug).
inline constexpr char kBlocker[] = "Blocker";
inline constexpr char kSaveIn[] = " save in \"";
inline constexpr char kQuoteBlank[] = "\" ";

// ---------------------------------------------------------------------------
// The reseter (manager/manager.cpp), which lifts expired blocks.

// "Reset ip IP HOST", then "Remove ip IP HOST from database" as above
inline constexpr char kReset[] = "Reset ip ";
inline constexpr char kReseter[] = "Reseter";

// ---------------------------------------------------------------------------
// The first blocking at start (manager/manager.cpp).

inline constexpr char kInitialSkipInvalid[] = "Initial skip invalid ip ";
inline constexpr char kInitialSkipLoopback[] = "Initial skip loopback ip ";
// "Initial skip ip IP" and why: kNatsServer, or that IPv6 is not blocked
inline constexpr char kInitialSkip[] = "Initial skip ip ";
inline constexpr char kNoIPv6[] = " - IPv6 offenders are not blocked on this host";
inline constexpr char kInitialBlock[] = "Initial block ip ";
inline constexpr char kInitialIgnore[] = "Initial ignore ip ";

// ---------------------------------------------------------------------------
// Honeypots (monitor/honeypot.cpp).

// "Launch honeypot RULE bind toBIND": no blank before the address.
inline constexpr char kLaunchHoneypot[] = "Launch honeypot ";
inline constexpr char kBindTo[] = " bind to";
// "RULE Failed start honeypot.REASON"
inline constexpr char kFailedStartHoneypot[] = " Failed start honeypot.";
// "RULE Connection from IP IP Port PORT"
inline constexpr char kConnectionFrom[] = " Connection from IP ";
inline constexpr char kPort[] = " Port ";

// ---------------------------------------------------------------------------
// Log rules (monitor/).

// "Launch logmonitor for RULE. Error patern \"PATTERN\" ..."
inline constexpr char kLaunchLogmonitor[] = "Launch logmonitor for ";
inline constexpr char kErrorPatern[] = ". Error patern \"";
inline constexpr char kBadIPPaternShown[] = "\". Bad IP patern \"";
// "Open logfile PATH", "Close logfile PATH", "Failed open logfile PATH"
inline constexpr char kOpenLogfile[] = "Open logfile ";
inline constexpr char kCloseLogfile[] = "Close logfile ";
inline constexpr char kFailedOpenLogfile[] = "Failed open logfile ";
// "Ignore line containing excluded pattern \"PATTERN\"" (Debug)
inline constexpr char kIgnoreExcluded[] = "Ignore line containing excluded pattern \"";
// "Detect bad ip IP. Error pattern \"MATCH\"" (Debug)
inline constexpr char kDetectBadIp[] = "Detect bad ip ";
inline constexpr char kErrorPattern[] = ". Error pattern \"";
// "Put bad ip IP in queue. Counter per interval N" (Debug)
inline constexpr char kPutInQueue[] = "Put bad ip ";
inline constexpr char kInQueueCounter[] = " in queue. Counter per interval ";

// ---------------------------------------------------------------------------
// The firewall's hook watcher and check (firewall/hookwatch.cpp,
// manager/manager.cpp): after the caller's prefix, e.g. "Firewall check: ".

inline constexpr char kFirewallCheck[] = "Firewall check: ";
inline constexpr char kRebuildFailed[] = " - rebuild failed ";
// "Firewall check: WHAT - rebuilt, N offenders blocked again"
inline constexpr char kRebuilt[] = " - rebuilt, ";
inline constexpr char kBlockedAgain[] = " offenders blocked again";
// At start in iptables mode (firewall/setup.cpp)
inline constexpr char kDockerOn[] = "Docker support enabled - start watcher for chain DOCKER-USER";
inline constexpr char kDockerOff[] = "Docker support disabled - chain ULVO hooked only into INPUT";
// "Failed flush chain ULVO REASON" and the like, the Fatal of a chain
// that cannot be made (firewall/iptables.cpp)
inline constexpr char kFailed[] = "Failed ";
inline constexpr char kFlushChain[] = "flush chain ULVO ";
inline constexpr char kAppendTrusted[] = "append trusted networks to chain ULVO ";
inline constexpr char kInsertInputJump[] = "insert jump INPUT -> ULVO ";
inline constexpr char kInsertDockerJump[] = "insert jump DOCKER-USER -> ULVO ";
// What the check of iptables mode found, joined by "; " (firewall/iptables.cpp):
// "chain ULVO holds N of M blocks" and the like.
inline constexpr char kChainMissing[] = "chain ULVO is missing";
inline constexpr char kNoInputJump[] = "chain ULVO has no jump from INPUT";
inline constexpr char kNoDockerJump[] = "chain ULVO has no jump from DOCKER-USER";
inline constexpr char kChainHolds[] = "chain ULVO holds ";
inline constexpr char kOf[] = " of ";
inline constexpr char kTrustedRules[] = " trusted network rules";
inline constexpr char kBlocks[] = " blocks";
// The hook watcher's lines start with its name, "HookWatcher " or
// "HookWatcher ip6tables ".
inline constexpr char kHookWatcher[] = "HookWatcher ";
inline constexpr char kHookWatcher6[] = "HookWatcher ip6tables ";
inline constexpr char kNoDockerChain[] =
    "HookWatcher chain DOCKER-USER not found - traffic to docker containers is NOT blocked!";
inline constexpr char kFailedDockerJump[] = "failed insert jump DOCKER-USER -> ULVO ";
inline constexpr char kDockerJumpLost[] = "jump DOCKER-USER -> ULVO was lost - recreated";
inline constexpr char kHookedDocker[] =
    "hooked chain ULVO into DOCKER-USER - docker traffic is filtered";
inline constexpr char kFailedInputJump[] = "failed insert jump INPUT -> ULVO ";
inline constexpr char kInputJumpLost[] = "jump INPUT -> ULVO was lost - recreated";

}  // namespace contract
