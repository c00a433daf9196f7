/*
 * Turns ulvoctl's command line into a CtlArgs, or into one usage error. The work has two stages:
 * scanWords sorts the words into a Scan, with scanOption handling each option, and parseCtlArgs
 * then judges the command as a whole. Commands that need no daemon are settled by offlineCommand;
 * the rest go to requestCommand, which builds a control::Request and stores it as a finished
 * request line. Options tied to a command are checked against the word already seen, so they must
 * come after it. Errors travel as strings, where an empty one means success.
 */
#include "ctl/ctlargs.h"

#include <string_view>
#include <utility>

#include "common/policy.h"
#include "protocol/protocol.h"
#include "protocol/text.h"

namespace ctl {

namespace {

using control::Command;
using control::jsonString;
using control::kDefaultSocket;

// A word of a request line: no blank or control character may split it.
bool plainWord(std::string_view w) {
  if (w.empty()) return false;
  for (char ch : w) {
    unsigned char c = static_cast<unsigned char>(ch);
    // 0x20 is the blank and 0x7F is DEL; the upper test also refuses every byte of a non-ASCII
    // UTF-8 character.
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string ctlUsage() {
  return std::string(
             "Usage: ulvoctl [-s PATH] [--json] COMMAND [ARGUMENTS]\n"
             "\n"
             "Commands answered by the running daemon:\n"
             "  status                     version, uptime, rules, records, queue\n"
             "  list [--blocked]           one line per record (only the blocked ones)\n"
             "  list --watched             what the rules that only watch would have blocked\n"
             "  show ADDRESS               one record\n"
             "  unban ADDRESS [--fleet]    lift the block now; the record keeps its counter\n"
             "  unban --all                lift every block now; the records keep their\n"
             "                             counters; prints how many\n"
             "  forget ADDRESS             lift the block and remove the record\n"
             "  ban ADDRESS [--rule NAME] [--wait]\n"
             "                             report the address as a detector would (rule\n"
             "                             \"manual\"); --wait prints what the blocker did\n"
             "  ban ADDRESS DURATION [--rule NAME] [--wait]\n"
             "                             the same, blocked for DURATION (10m, 1h, 1d, 1w)\n"
             "                             or forever instead of the rule's block times\n"
             "  metrics                    counters in the Prometheus text format\n"
             "  reload                     read the configuration directory again and\n"
             "                             apply it; prints what changed\n"
             "  lists                      the block lists: entries, refreshes, errors\n"
             "  notify-test TARGET         send a test message to the notify target\n"
             "                             TARGET; prints its answer\n"
             "\n"
             "Commands without the daemon:\n"
             "  test-rule [-c DIR] RULE FILE|- [--lines]\n"
             "                             count FILE (- for standard input) as the log-file\n"
             "                             rule RULE of the configuration in DIR would;\n"
             "                             --lines shows each counted line, address in [[ ]]\n"
             "  check [-c DIR]             load and check the configuration in DIR\n"
             "  check [-c DIR] --suggest   print the log rules that would enable the\n"
             "                             filters that fit this host\n"
             "  filters [-c DIR]           list the filters a rule of DIR can take\n"
             "  flush-firewall             remove the daemon's firewall objects, both\n"
             "                             families and both modes (stop the daemon first)\n"
             "  fleet-keygen NODE FILE     make a signing key pair for the fleet node NODE:\n"
             "                             the secret key into the new FILE (mode 0600),\n"
             "                             the line for the other nodes' nodekeys to output\n"
             "\n"
             "Options:\n"
             "  -s PATH, --socket PATH     the daemon's control socket (default ") +
         kDefaultSocket +
         ")\n"
         "  --json                     output in JSON\n"
         "  -h, --help                 this text\n"
         "  -V, --version              print ulvoctl's version\n"
         "\n"
         "Exit status: 0 success, 1 refused or failed request, 2 usage error.\n";
}

std::string ctlVersion() { return "ulvoctl " ULVO_VERSION "\n"; }

namespace {

// What the words of the command line gave, before the command is judged.
struct Scan {
  std::string command;
  std::vector<std::string> positional;
  // Each can be set only after its owner command (see the table in scanOption), so one that is
  // true also tells which command was given.
  bool blocked = false, fleet = false, wait = false, lines = false, suggest = false;
  bool watched = false;  // list --watched
  bool all = false;      // unban --all
  bool sawConfig = false;
  bool help = false;
  bool version = false;
  bool endOfOptions = false;
  // Empty means not given; an empty NAME is refused, so the two cannot be confused.
  std::string rule;  // ban --rule
};

// One option, argv[i] ("--name=value" or "--name value" for those with a
// value; i moves past the value). Gives the usage error, or "".
std::string scanOption(const std::vector<std::string>& argv, size_t& i, Scan& s, CtlArgs& a) {
  const std::string& arg = argv[i];
  std::string name = arg, value;
  bool inlineValue = false;
  // Only long options are split, and at the first equals sign: --socket=a=b gives the value a=b,
  // while -s=a stays whole and ends as an unknown option.
  if (size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
    name = arg.substr(0, eq);
    value = arg.substr(eq + 1);
    inlineValue = true;
  }
  // Takes the value from the part after the equals sign or else from the next word, moving i so
  // that scanWords does not read that word again. False when the line ends first; an empty value
  // is left for the caller to refuse.
  auto takeValue = [&](std::string* out) -> bool {
    if (inlineValue) {
      *out = value;
      return true;
    }
    if (i + 1 >= argv.size()) return false;
    *out = argv[++i];
    return true;
  };
  if (name == "-h" || name == "--help") {
    s.help = true;
    return "";
  }
  if (name == "-V" || name == "--version") {
    s.version = true;
    return "";
  }
  if (name == "-s" || name == "--socket") {
    if (!takeValue(&a.socket) || a.socket.empty()) return "option " + name + " needs a PATH";
    return "";
  }
  if (name == "-c" || name == "--config") {
    // With no command seen yet s.command is empty, so -c before the command is refused too.
    if (s.command != "test-rule" && s.command != "check" && s.command != "filters")
      return "option " + name + " belongs to test-rule and check";
    if (s.sawConfig) return "repeated option " + name;
    if (!takeValue(&a.configDir) || a.configDir.empty()) return "option " + name + " needs a DIR";
    s.sawConfig = true;
    return "";
  }
  if (name == "--rule") {
    if (s.command != "ban") return "option --rule belongs to ban";
    if (!s.rule.empty()) return "repeated option --rule";
    if (!takeValue(&s.rule) || s.rule.empty()) return "option --rule needs a NAME";
    return "";
  }
  if (name == "--json") {
    if (inlineValue) return "option --json takes no value";
    // Accepted before or after the command; parseCtlArgs later refuses it for metrics, reload and
    // notify-test.
    a.json = true;
    return "";
  }
  // Options without a value share this table: owner is the one command that takes the option, and
  // target is both the result and the mark of an earlier use.
  const struct {
    const char* name;
    const char* owner;
    bool* target;
  } flags[] = {{"--blocked", "list", &s.blocked}, {"--watched", "list", &s.watched},
               {"--fleet", "unban", &s.fleet},    {"--all", "unban", &s.all},
               {"--wait", "ban", &s.wait},        {"--lines", "test-rule", &s.lines},
               {"--suggest", "check", &s.suggest}};
  for (const auto& f : flags) {
    if (name != f.name) continue;
    if (inlineValue) return "option " + name + " takes no value";
    if (s.command != f.owner) return std::string("option ") + f.name + " belongs to " + f.owner;
    if (*f.target) return "repeated option " + name;
    *f.target = true;
    return "";
  }
  return "unknown option " + arg;
}

// The words and options in order; stops at the first usage error, a help
// or a version.
std::string scanWords(const std::vector<std::string>& argv, Scan& s, CtlArgs& a) {
  // What follows a help or version option is not checked: --help --bogus shows the help, while
  // --bogus --help is an error.
  for (size_t i = 0; i < argv.size() && !s.help && !s.version; ++i) {
    const std::string& arg = argv[i];
    // A lone - has one character and counts as a word, which lets test-rule take it for standard
    // input.
    if (s.endOfOptions || arg.size() <= 1 || arg[0] != '-') {
      if (s.command.empty()) {
        s.command = arg;
      } else {
        s.positional.push_back(arg);
      }
    } else if (arg == "--") {
      s.endOfOptions = true;
    } else if (std::string e = scanOption(argv, i, s, a); !e.empty()) {
      return e;
    }
  }
  return "";
}

// "" when the command has exactly n arguments.
std::string wantArgs(const Scan& s, size_t n, const char* what) {
  if (s.positional.size() < n) return s.command + " needs " + what;
  // The first surplus word is the one at index n: show a b, with n = 1, reports b.
  if (s.positional.size() > n)
    return s.command + ": unexpected argument " + jsonString(s.positional[n]);
  return "";
}

// The commands that need no daemon; false for the others.
bool offlineCommand(const Scan& s, CtlArgs& a, std::string& error) {
  // True means the command was recognised, even when error is set: the caller must not go on to
  // requestCommand, which would call it unknown and overwrite the error.
  if (s.command == "test-rule") {
    error = wantArgs(s, 2, "RULE and FILE (or - for standard input)");
    if (!error.empty()) return true;
    a.kind = CtlArgs::Kind::testRule;
    a.rule = s.positional[0];
    a.file = s.positional[1];
    a.lines = s.lines;
    return true;
  }
  if (s.command == "check" || s.command == "filters") {
    error = wantArgs(s, 0, "");
    if (!error.empty()) return true;
    a.kind = s.command == "check" ? CtlArgs::Kind::check : CtlArgs::Kind::filters;
    a.suggest = s.command == "check" && s.suggest;
    return true;
  }
  if (s.command == "flush-firewall") {
    error = wantArgs(s, 0, "");
    a.kind = CtlArgs::Kind::flushFirewall;
    return true;
  }
  if (s.command == "fleet-keygen") {
    error = wantArgs(s, 2, "NODE and FILE");
    if (!error.empty()) return true;
    a.kind = CtlArgs::Kind::fleetKeygen;
    a.node = s.positional[0];
    a.file = s.positional[1];
    return true;
  }
  return false;
}

// A command of the daemon: its request line, or the usage error.
std::string requestCommand(const Scan& s, CtlArgs& a) {
  // The words must differ from each other: the loop below does not stop at a match, so a later one
  // would win.
  static const std::pair<const char*, Command> kCommands[] = {
      {"status", Command::status},         {"list", Command::list},     {"show", Command::show},
      {"unban", Command::unban},           {"forget", Command::forget}, {"ban", Command::ban},
      {"metrics", Command::metrics},       {"reload", Command::reload}, {"lists", Command::lists},
      {"notify-test", Command::notifyTest}};
  control::Request req;
  bool known = false;
  for (const auto& [word, command] : kCommands) {
    if (s.command != word) continue;
    req.command = command;
    known = true;
  }
  if (!known) return "unknown command " + jsonString(s.command);
  if (s.all && s.fleet) return "unban --all goes without --fleet: the fleet keeps its blocks";
  // Returns early because its one word is a target, not an address. req.json is left alone, as
  // parseCtlArgs has already refused --json for this command.
  if (req.command == Command::notifyTest) {
    if (std::string e = wantArgs(s, 1, "a TARGET"); !e.empty()) return e;
    if (!plainWord(s.positional[0]))
      return "target " + jsonString(s.positional[0]) + " contains a blank or control character";
    req.target = s.positional[0];
    a.kind = CtlArgs::Kind::request;
    a.request = control::requestLine(req);
    return "";
  }
  // unban is the one command whose ADDRESS depends on an option: with --all none is wanted, and a
  // given one is an unexpected argument.
  const bool needsAddress = req.command == Command::show ||
                            (req.command == Command::unban && !s.all) ||
                            req.command == Command::forget || req.command == Command::ban;
  if (s.blocked && s.watched) return "list --watched goes without --blocked";
  // ban ADDRESS DURATION: the duration is the one optional word.
  const size_t words =
      needsAddress ? (req.command == Command::ban && s.positional.size() == 2 ? 2 : 1) : 0;
  // ban A 1h makes words 2, ban A and show A make it 1, status and unban --all make it 0; the
  // count must then match exactly.
  if (std::string e = wantArgs(s, words, "an ADDRESS"); !e.empty()) return e;
  if (needsAddress) {
    if (!plainWord(s.positional[0]))
      return "address " + jsonString(s.positional[0]) + " contains a blank or control character";
    req.address = s.positional[0];
  }
  if (req.command == Command::ban) {
    req.rule = s.rule.empty() ? control::kDefaultBanRule : s.rule;
    if (!control::validRuleName(req.rule))
      return "invalid rule name " + jsonString(req.rule) +
             " (1 to 64 of letters, digits and . _ - : @ / +)";
    if (words == 2) {
      std::optional<int64_t> d = common::parseDuration(s.positional[1]);
      if (!d)
        return "invalid duration " + jsonString(s.positional[1]) + " (10m, 1h, 1d, 1w or forever)";
      req.duration = *d;
    }
  }
  // Copied without asking for the command: scanOption let each flag through only for its owner, so
  // they are false elsewhere. json is the exception, as the scan takes it with any command.
  req.watched = s.watched;
  req.blockedOnly = s.blocked;
  req.fleet = s.fleet;
  req.all = s.all;
  req.wait = s.wait;
  req.json = a.json;
  a.kind = CtlArgs::Kind::request;
  a.request = control::requestLine(req);
  return "";
}

}  // namespace

// argv must not include the program name, since the first plain word becomes the command. When
// error is set, args may be partly filled and must not be acted on.
CtlParse parseCtlArgs(const std::vector<std::string>& argv) {
  CtlParse p;
  CtlArgs& a = p.args;
  a.socket = kDefaultSocket;
  Scan s;
  p.error = scanWords(argv, s, a);
  if (!p.error.empty()) return p;
  // Comes before the check for a command, so --help works alone. The scan stops at the first of
  // the two, so both cannot be set.
  if (s.help || s.version) {
    a.kind = s.help ? CtlArgs::Kind::help : CtlArgs::Kind::version;
    return p;
  }
  // The JSON refusals sit before the dispatch, so they win over a wrong count of arguments:
  // metrics --json x reports the lack of a JSON form, not the x.
  if (s.command.empty()) {
    p.error = "no command given";
  } else if (a.json && s.command == "metrics") {
    p.error = "metrics has no JSON form (it is Prometheus text)";
  } else if (a.json && s.command == "reload") {
    p.error = "reload has no JSON form";
  } else if (a.json && s.command == "notify-test") {
    p.error = "notify-test has no JSON form";
  } else if (!offlineCommand(s, a, p.error)) {
    p.error = requestCommand(s, a);
  }
  return p;
}

}  // namespace ctl
