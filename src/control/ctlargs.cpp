/*
 * Turns ulvoctl's arguments into either a finished request line for the daemon or the settings of
 * a command that runs without it. The arguments are read once from left to right, gathering the
 * command, its positional arguments and its options; how many arguments the command takes is
 * checked only afterwards. An option tied to a command is compared with the command read so far,
 * so it has to come after it: "list --blocked" parses, "--blocked list" does not. The error has to
 * be looked at before the args, because a failed parse leaves them half filled, with kind still at
 * help.
 */
#include "control/ctlargs.h"

#include <string_view>

#include "control/protocol.h"
#include "control/text.h"

namespace control {

namespace {

// A word of a request line: no blank or control character may split it.
bool plainWord(std::string_view w) {
  if (w.empty()) return false;
  for (char ch : w) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

// The first literal is made a std::string so that each + after it joins strings.
std::string ctlUsage() {
  return std::string(
             "Usage: ulvoctl [-s PATH] [--json] COMMAND [ARGUMENTS]\n"
             "\n"
             "Commands answered by the running daemon:\n"
             "  status                     version, uptime, rules, records, queue\n"
             "  list [--blocked]           one line per record (only the blocked ones)\n"
             "  show ADDRESS               one record\n"
             "  unban ADDRESS [--fleet]    lift the block now; the record keeps its counter\n"
             "  forget ADDRESS             lift the block and remove the record\n"
             "  ban ADDRESS [--rule NAME] [--wait]\n"
             "                             report the address as a detector would (rule\n"
             "                             \"manual\"); --wait prints what the blocker did\n"
             "  metrics                    counters in the Prometheus text format\n"
             "  reload                     read the configuration directory again and\n"
             "                             apply it; prints what changed\n"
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
             "\n"
             "Options:\n"
             "  -s PATH, --socket PATH     the daemon's control socket (default ") +
         kDefaultSocket +
         ")\n"
         "  --json                     output in JSON\n"
         "  -h, --help                 this text\n"
         "\n"
         "Exit status: 0 success, 1 refused or failed request, 2 usage error.\n";
}

// Returns at the first error or at -h, so -h before a bad option gives the help and after it the
// error. A repeated -s is allowed and the last path wins, while -c, --rule and the flags of a
// single command refuse a second use.
CtlParse parseCtlArgs(const std::vector<std::string>& argv) {
  CtlParse p;
  CtlArgs& a = p.args;
  a.socket = kDefaultSocket;
  std::string command;
  std::vector<std::string> positional;
  bool blocked = false, fleet = false, wait = false, lines = false, suggest = false,
       sawConfig = false;
  std::string rule;
  bool endOfOptions = false;

  auto fail = [&](std::string text) {
    p.error = std::move(text);
    return p;
  };

  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // A lone "-" is too short to be an option, which lets it through as test-rule's FILE. After
    // "--" every argument is positional, whatever it begins with.
    bool option = !endOfOptions && arg.size() > 1 && arg[0] == '-';
    if (!option) {
      if (command.empty()) {
        command = arg;
      } else {
        positional.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      endOfOptions = true;
      continue;
    }
    // "--name=value" or "--name value" for the options with a value.
    std::string name = arg, value;
    bool inlineValue = false;
    // Only long options are split, at the first "=": "--socket=/a=b" gives the value "/a=b", while
    // "-s=/a" keeps its name whole and ends as an unknown option.
    if (size_t eq = arg.find('='); eq != std::string::npos && arg.rfind("--", 0) == 0) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    // Without an inline value this takes the next argument, even one that begins with "-", and
    // moves i past it so that the loop does not read it again. False means nothing was left; an
    // empty value still gives true, so the callers test for that themselves.
    auto takeValue = [&](std::string* out) -> bool {
      if (inlineValue) {
        *out = value;
        return true;
      }
      if (i + 1 >= argv.size()) return false;
      *out = argv[++i];
      return true;
    };
    // Answers in three ways: empty when the command read so far is not the owner, "ok" when the
    // flag was set, otherwise the error text. The value is tested first, so "--wait=1" is told
    // about the value even under another command.
    auto flag = [&](bool* target, const char* owner) -> std::string {
      if (inlineValue) return "option " + name + " takes no value";
      if (!owner || command != owner) return "";
      if (*target) return "repeated option " + name;
      *target = true;
      return "ok";
    };

    if (name == "-h" || name == "--help") {
      a.kind = CtlArgs::Kind::help;
      return p;
    }
    std::string err;
    if (name == "-s" || name == "--socket") {
      if (!takeValue(&a.socket) || a.socket.empty())
        return fail("option " + name + " needs a PATH");
      continue;
    }
    if (name == "-c" || name == "--config") {
      if (command != "test-rule" && command != "check" && command != "filters")
        return fail("option " + name + " belongs to test-rule and check");
      if (sawConfig) return fail("repeated option " + name);
      if (!takeValue(&a.configDir) || a.configDir.empty())
        return fail("option " + name + " needs a DIR");
      sawConfig = true;
      continue;
    }
    if (name == "--rule") {
      if (command != "ban") return fail("option --rule belongs to ban");
      // An empty name is refused just below, so a non-empty rule can only come from an earlier
      // --rule.
      if (!rule.empty()) return fail("repeated option --rule");
      if (!takeValue(&rule) || rule.empty()) return fail("option --rule needs a NAME");
      continue;
    }
    if (name == "--json") {
      if (inlineValue) return fail("option --json takes no value");
      a.json = true;
      continue;
    }
    struct FlagInfo {
      const char* name;
      const char* owner;
      bool* target;
    } flags[] = {{"--blocked", "list", &blocked},
                 {"--fleet", "unban", &fleet},
                 {"--wait", "ban", &wait},
                 {"--lines", "test-rule", &lines},
                 {"--suggest", "check", &suggest}};
    bool known = false;
    for (FlagInfo& f : flags) {
      if (name != f.name) continue;
      known = true;
      err = flag(f.target, f.owner);
      if (err.empty()) return fail(std::string("option ") + f.name + " belongs to " + f.owner);
      if (err != "ok") return fail(err);
    }
    if (!known) return fail("unknown option " + arg);
  }

  if (command.empty()) return fail("no command given");
  // Tested after the loop because --json may stand before the command.
  if (a.json && command == "metrics")
    return fail("metrics has no JSON form (it is Prometheus text)");
  if (a.json && command == "reload") return fail("reload has no JSON form");

  // Gives an error text, or an empty string when exactly n arguments came. The first one too many
  // is named: "show A B" reports B. With n at 0 there can be no shortage, so what goes unused.
  auto wantArgs = [&](size_t n, const char* what) -> std::string {
    if (positional.size() < n) return command + " needs " + what;
    if (positional.size() > n)
      return command + ": unexpected argument " + jsonString(positional[n]);
    return "";
  };

  // This command, check and filters need no daemon: they return with a kind of their own and leave
  // request empty.
  if (command == "test-rule") {
    if (std::string e = wantArgs(2, "RULE and FILE (or - for standard input)"); !e.empty())
      return fail(e);
    a.kind = CtlArgs::Kind::testRule;
    a.rule = positional[0];
    a.file = positional[1];
    a.lines = lines;
    return p;
  }
  if (command == "check") {
    if (std::string e = wantArgs(0, ""); !e.empty()) return fail(e);
    a.kind = CtlArgs::Kind::check;
    a.suggest = suggest;
    return p;
  }
  if (command == "filters") {
    if (std::string e = wantArgs(0, ""); !e.empty()) return fail(e);
    a.kind = CtlArgs::Kind::filters;
    return p;
  }

  Request req;
  bool needsAddress = false;
  if (command == "status") {
    req.command = Command::status;
  } else if (command == "list") {
    req.command = Command::list;
  } else if (command == "show") {
    req.command = Command::show;
    needsAddress = true;
  } else if (command == "unban") {
    req.command = Command::unban;
    needsAddress = true;
  } else if (command == "forget") {
    req.command = Command::forget;
    needsAddress = true;
  } else if (command == "ban") {
    req.command = Command::ban;
    needsAddress = true;
  } else if (command == "metrics") {
    req.command = Command::metrics;
  } else if (command == "reload") {
    req.command = Command::reload;
  } else {
    return fail("unknown command " + jsonString(command));
  }
  if (std::string e = wantArgs(needsAddress ? 1 : 0, "an ADDRESS"); !e.empty()) return fail(e);
  if (needsAddress) {
    // Only the shape of the word is checked, not whether it is an address: "abc" passes here.
    if (!plainWord(positional[0]))
      return fail("address " + jsonString(positional[0]) +
                  " contains a blank or control character");
    req.address = positional[0];
  }
  if (req.command == Command::ban) {
    // Without --rule the default name is used, and it goes through the same check as a typed one.
    req.rule = rule.empty() ? kDefaultBanRule : rule;
    if (!validRuleName(req.rule))
      return fail("invalid rule name " + jsonString(req.rule) +
                  " (1 to 64 of letters, digits and . _ - : @ / +)");
  }
  // These can be copied whatever the command is: each is set only under its owner, so blocked
  // stays false unless the command is list.
  req.blockedOnly = blocked;
  req.fleet = fleet;
  req.wait = wait;
  req.json = a.json;
  a.kind = CtlArgs::Kind::request;
  a.request = requestLine(req);
  return p;
}

}  // namespace control
