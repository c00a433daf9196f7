// The <notify> section of config.xml: any number of targets, each told of
// the events it asks for. checkTargets validates them at load and reads
// their secrets (token and key files), which live only in Target::secret:
// no log line, status answer or metric ever shows that member.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/result.h"

namespace notify {

// What happened, as a bit of Target::eventMask.
enum class EventType : uint32_t {
  block = 1,
  unblock = 2,
  repair = 4,   // the firewall's objects rebuilt
  silent = 8,   // a log rule has read nothing for its silentafter
  reload = 16,  // a reload refused
  fatal = 32,   // the daemon stops on a fatal error
  fleet = 64,   // a fleet problem
  test = 128,   // ulvoctl notify-test; every target takes it
};
// "block", "unblock", ...; the word of the <events> list.
const char* eventName(EventType type);

enum class Kind { webhook, mail, abuseipdb };

// One <target>; the text members as config.xml gives them.
struct Target {
  std::string Name;
  bool Enable = true;
  std::string Kind;         // webhook, mail or abuseipdb
  std::string Events;       // words separated by commas or blanks; empty: block
  int64_t RateLimit = 0;    // messages a minute; 0: the kind's default
  int64_t Retries = -1;     // attempts after a failed one; -1: 3
  int64_t Timeout = 0;      // seconds a send may take; 0: 10
  std::string Url;          // webhook
  std::string Format;       // webhook: json (default), slack, discord, ntfy, template
  std::string Template;     // webhook with format template: {ip}, {rule}, ...
  std::string TokenFile;    // webhook: its first line goes in the Authorization header
  std::string TokenHeader;  // webhook: the header's name (default Authorization, value "Bearer T")
  std::string CaFile;       // webhook, abuseipdb: the CA to trust rather than the system's
  std::string To;           // mail: the recipient
  std::string Sendmail;     // mail: the sendmail program (default /usr/sbin/sendmail)
  std::string KeyFile;      // abuseipdb: the API key's file
  std::string Categories;   // abuseipdb: "18,22" for every rule, "ssh=18,22 *=15" per rule
  std::string BaseUrl;      // abuseipdb: for tests and mirrors (default the public API)
  int64_t DailyLimit = 0;   // abuseipdb: reports a day; 0: 1000 (the free plan's)
  std::map<std::string, std::string, std::less<>> Origin;  // for drop-ins
  std::string AddedBy;

  // Filled in by checkTargets.
  enum Kind kind = Kind::webhook;
  uint32_t eventMask = 0;
  std::string secret;  // the token or key read from its file; never shown
};

inline constexpr const char* kDefaultSendmail = "/usr/sbin/sendmail";
inline constexpr const char* kAbuseBaseUrl = "https://api.abuseipdb.com";

// Checks every enabled target and completes it (kind, eventMask, defaults,
// the secret read from its file). Fails with a message naming the target:
// an unknown kind, format or event, a URL that is not http(s) or that
// carries credentials, a recipient that is not a plain address, a missing
// secret file, two targets of one name.
common::Status checkTargets(std::vector<Target>& targets);

// Whether text is a mail address sendmail takes as one recipient and
// nothing else: local@domain of letters, digits and ._%+- with no leading
// dash.
bool plainMailAddress(const std::string& text);

// The abuse categories for a rule, from Target::Categories: "18,22".
std::string categoriesFor(const Target& target, const std::string& rule);

}  // namespace notify
