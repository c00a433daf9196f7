// What a target is sent: an event, or a digest of many of one type, made
// into the body of the target's format. Every field that came from outside
// (address, rule name, host name, log text) is escaped for that format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "notify/settings.h"

namespace notify {

// Something that happened, as the daemon's parts tell it.
struct Event {
  EventType type = EventType::block;
  int64_t time = 0;  // epoch seconds
  std::string ip;    // block, unblock
  std::string rule;  // block, unblock, silent
  std::string host;  // the offender's host name, when known
  int64_t counter = 0;
  std::string text;  // repair, reload, fatal, fleet, silent: what was said
};

// One message: a single event, or a digest of count events of one type of
// which the first few are listed.
struct Message {
  EventType type = EventType::block;
  int64_t time = 0;
  size_t count = 1;
  std::vector<Event> events;  // at least one
};
inline constexpr size_t kDigestListed = 20;

// The one line that says it all: "ulvo on NODE blocked 192.0.2.7 (rule
// ssh, offence 2)", or "412 addresses blocked in the last minute: a, b, …
// and 392 more". Printable (common::appendPrintable), not yet escaped.
std::string summary(const Message& m, const std::string& node);

// A request's body and its content type.
struct Body {
  std::string contentType;
  std::string text;
};
// The body of a webhook target's format (json, slack, mattermost, discord,
// ntfy, template).
Body webhookBody(const Target& t, const Message& m, const std::string& node);

// A mail of the message for sendmail: headers and body; the subject is
// the summary with anything that could end a header line taken out.
std::string mailText(const Target& t, const Message& m, const std::string& node);

// The form body of an AbuseIPDB v2 report of one block event:
// ip=...&categories=...&comment=..., URL-encoded.
std::string abuseForm(const Target& t, const Event& e);

// Escaping, exposed for the tests: a JSON string's inside (invalid UTF-8
// becomes U+FFFD), Slack's three characters, a form value.
std::string jsonEscape(const std::string& s);
std::string slackEscape(const std::string& s);
std::string formEscape(const std::string& s);
// A header value: printable, without line ends.
std::string headerSafe(const std::string& s);

}  // namespace notify
