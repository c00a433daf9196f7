/*
 * Turns a request line into a Request and back, and formats the status line of a reply.
 * parseRequest splits the line into words, finds the command in kCommands, sorts the remaining
 * words into options and arguments, and then checks their number and content. requestLine takes
 * its command words from the same table, so both directions agree on the names. Checks stop at the
 * first error, whose text becomes the failure.
 */
#include "protocol/protocol.h"

#include <vector>

#include "common/address.h"
#include "common/policy.h"
#include "protocol/text.h"

namespace control {

namespace {

struct CommandInfo {
  Command command;
  std::string_view name;
  bool hasAddress;
  bool json;              // has a JSON form
  std::string_view flag;  // its own option, if any
};

// A row holds one special option at most. The second ones, --all of unban and --watched of list,
// are matched by parseRequest itself.
constexpr CommandInfo kCommands[] = {
    {Command::status, "status", false, true, ""},
    {Command::list, "list", false, true, "--blocked"},
    {Command::show, "show", true, true, ""},
    {Command::unban, "unban", true, true, "--fleet"},
    {Command::forget, "forget", true, true, ""},
    {Command::ban, "ban", true, true, "--wait"},
    {Command::metrics, "metrics", false, false, ""},
    {Command::reload, "reload", false, false, ""},
    {Command::lists, "lists", false, true, ""},
    {Command::notifyTest, "notify-test", false, false, ""},
};

const CommandInfo* findCommand(std::string_view name) {
  for (const CommandInfo& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave i equal to start, and this keeps them from adding an empty word.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string_view commandName(Command c) {
  for (const CommandInfo& info : kCommands)
    if (info.command == c) return info.name;
  return "?";
}

std::string statusLine(const Reply& reply) {
  if (reply.ok) return "ok\n";
  std::string line = "error: ";
  for (char ch : reply.error) {
    unsigned char c = static_cast<unsigned char>(ch);
    // The reply must stay on one line, so "a\nb" becomes "a b". Bytes from 0x80 up pass unchanged,
    // which keeps UTF-8 text whole.
    line += c < 0x20 || c == 0x7F ? ' ' : ch;
  }
  line += '\n';
  return line;
}

bool placeholderValidAddress(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  return common::parseAddress(text).has_value();
}

// Blanks are refused too, so an accepted name stays a single word in a request line.
bool validRuleName(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == ':' || c == '@' || c == '/' || c == '+';
    if (!ok) return false;
  }
  return true;
}

common::Result<Request> parseRequest(std::string_view line, const AddressValidator& validAddress) {
  std::vector<std::string_view> w = words(line);
  if (w.empty()) return common::fail("empty request");
  const CommandInfo* info = findCommand(w[0]);
  if (!info) return common::fail("unknown command " + jsonString(w[0]));

  Request req;
  req.command = info->command;
  std::string name(info->name);
  std::vector<std::string_view> args;
  bool flag = false, all = false;
  for (size_t i = 1; i < w.size(); ++i) {
    std::string_view a = w[i];
    // A single leading dash makes an ordinary argument, while a bare "--" counts as an option and
    // is refused as unknown.
    if (a.size() < 2 || a.substr(0, 2) != "--") {
      args.push_back(a);
      continue;
    }
    // The matched option's bool is both the place to store it and the record that it was seen, so
    // a second "--json" finds it true and is refused.
    bool* target = nullptr;
    if (a == "--json") {
      if (!info->json)
        return common::fail(name + (info->command == Command::metrics
                                        ? ": no JSON form, the output is Prometheus text"
                                        : ": no JSON form"));
      target = &req.json;
    } else if (!info->flag.empty() && a == info->flag) {
      target = &flag;
    } else if (info->command == Command::unban && a == "--all") {
      target = &all;
    } else if (info->command == Command::list && a == "--watched") {
      target = &req.watched;
    } else {
      return common::fail("unknown option " + jsonString(a) + " for " + name);
    }
    if (*target) return common::fail(name + ": repeated option " + std::string(a));
    *target = true;
  }

  // This form returns before the address check, since it has no ADDRESS; --json may still
  // accompany it.
  if (all) {
    if (flag) return common::fail(name + ": --all goes alone, the fleet keeps its blocks");
    if (!args.empty()) return common::fail(name + ": unexpected argument " + jsonString(args[0]));
    req.all = true;
    return req;
  }
  // TARGET is no address, so the command is finished here; the general count below would allow it
  // no argument at all.
  if (info->command == Command::notifyTest) {
    if (args.empty()) return common::fail(name + ": missing TARGET");
    if (args.size() > 1) return common::fail(name + ": unexpected argument " + jsonString(args[1]));
    if (args[0].size() > 128) return common::fail(name + ": TARGET is longer than 128 bytes");
    req.target = std::string(args[0]);
    return req;
  }
  if (req.watched && flag) return common::fail(name + ": --watched goes without --blocked");
  size_t maxArgs = info->hasAddress ? (info->command == Command::ban ? 3 : 1) : 0;
  if (info->hasAddress && args.empty()) return common::fail(name + ": missing ADDRESS");
  if (args.size() > maxArgs)
    return common::fail(name + ": unexpected argument " + jsonString(args[maxArgs]));
  if (info->hasAddress) {
    if (!validAddress(args[0])) return common::fail("invalid address " + jsonString(args[0]));
    req.address = std::string(args[0]);
  }
  if (info->command == Command::ban) {
    // The default passes through the same name check as a given rule. DURATION can only follow an
    // explicit RULE, because arguments are told apart by position; without it, duration stays 0.
    req.rule = args.size() > 1 ? std::string(args[1]) : kDefaultBanRule;
    if (!validRuleName(req.rule)) return common::fail("invalid rule name " + jsonString(req.rule));
    if (args.size() > 2) {
      std::optional<int64_t> d = common::parseDuration(args[2]);
      if (!d) return common::fail(name + ": unexpected argument " + jsonString(args[2]));
      req.duration = *d;
    }
  }
  // The one flag variable stands for a different option in each command, so the command decides
  // which field it sets.
  req.blockedOnly = info->command == Command::list && flag;
  req.fleet = info->command == Command::unban && flag;
  req.wait = info->command == Command::ban && flag;
  return req;
}

std::string requestLine(const Request& req) {
  std::string line(commandName(req.command));
  if (!req.address.empty()) line += " " + req.address;
  if (req.command == Command::notifyTest) line += " " + req.target;
  if (req.command == Command::ban) line += " " + (req.rule.empty() ? kDefaultBanRule : req.rule);
  if (req.command == Command::ban && req.duration != 0)
    line += " " + common::durationText(req.duration);
  if (req.watched) line += " --watched";
  if (req.blockedOnly) line += " --blocked";
  if (req.fleet) line += " --fleet";
  if (req.all) line += " --all";
  if (req.wait) line += " --wait";
  if (req.json) line += " --json";
  return line;
}

}  // namespace control
