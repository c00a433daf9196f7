// The control socket's protocol. A client sends one request line of words
// separated by blanks and gets one reply: a status line, "ok" or
// "error: TEXT", then the body; the server then closes the connection.
//
//   status [--json]                 list [--blocked] [--json]
//   show ADDRESS [--json]           unban ADDRESS [--fleet] [--json]
//   unban --all [--json]            (every block; how many it lifted)
//   forget ADDRESS [--json]         ban ADDRESS [RULE [DURATION]] [--wait] [--json]
//   list --watched [--json]
//   metrics                         (Prometheus text; no JSON form)
//   reload                          (what changed, a line each; no JSON form)
//   lists [--json]                  (the block lists, one line each)
//   notify-test TARGET              (the target's answer; no JSON form)
//
// Options may stand anywhere after the command word, each at most once.
// RULE defaults to "manual". Every ADDRESS is checked by the validator
// handed in, the blocker's own check, before anything else sees it.
// A line is at most 4096 bytes of printable ASCII and tabs, ended by "\n"
// (a "\r" before it is dropped); the server answers anything else with an
// error line and closes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace control {

inline constexpr const char* kDefaultSocket = "/run/ulvo/ulvo.sock";
inline constexpr const char* kDefaultBanRule = "manual";

enum class Command { status, list, show, unban, forget, ban, metrics, reload, lists, notifyTest };

// Who asked, from the socket's peer credentials; for the log line.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct Request {
  Command command = Command::status;
  bool json = false;         // --json: the body in JSON
  bool blockedOnly = false;  // list --blocked
  bool fleet = false;        // unban --fleet: lift it on the other hosts too
  bool all = false;          // unban --all: every block, no ADDRESS
  bool wait = false;         // ban --wait: answer once the blocker handled it
  std::string address;       // show, unban, forget, ban
  std::string rule;          // ban
  std::string target;        // notify-test: a target's name
  // ban ADDRESS RULE DURATION: seconds (common::kForever: permanent); 0:
  // the rule's schedule.
  int64_t duration = 0;
  bool watched = false;  // list --watched: what watching rules would have blocked
  Peer peer;             // set by the server
};

// What the handler answers: ok and a body, or an error text (one line).
struct Reply {
  bool ok = true;
  std::string error;
  std::string body;
};
inline Reply okReply(std::string body) { return Reply{true, {}, std::move(body)}; }
inline Reply errorReply(std::string text) { return Reply{false, std::move(text), {}}; }

// The status line of a reply with its "\n": "ok" or "error: TEXT", where
// line ends and other control characters of TEXT become blanks.
std::string statusLine(const Reply& reply);

using AddressValidator = std::function<bool(std::string_view)>;

// A stand-in until the blocker's own check is handed in: an IPv4 address
// in dotted-quad form or an IPv6 address, as common::parseAddress reads them.
bool placeholderValidAddress(std::string_view text);

// A rule name of a manual ban: 1 to 64 of A-Z a-z 0-9 . _ - : @ / +, so
// it cannot break the log line or the database line it ends up in.
bool validRuleName(std::string_view text);

// One request line (without its line end), or the error text to answer.
common::Result<Request> parseRequest(std::string_view line, const AddressValidator& validAddress);

// The line that asks for req: the inverse of parseRequest.
std::string requestLine(const Request& req);

std::string_view commandName(Command c);

}  // namespace control
