/*
 * Turns a Message, one event or a digest, into what a target is sent: a webhook body, a mail or an
 * abuse report form. summary builds the human line, through single when the count is one, and
 * webhookBody, mailText and jsonBody all reuse it. Text from events passes common::printableText
 * or one of the escape functions on its way into the output. The functions keep no state between
 * calls. A Message must carry at least one event, as events.front() is read without a check.
 */
#include "notify/format.h"

#include <cctype>
#include <ctime>

#include "common/utf8.h"

namespace notify {

namespace {

// UTC, whatever the host's zone: 0 gives 1970-01-01T00:00:00Z. gmtime_r fills a local struct,
// which matters because a test send formats on its caller's thread beside the worker.
std::string isoTime(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string printable(const std::string& s) { return common::printableText(s); }

const char* pastTense(EventType type) {
  switch (type) {
    case EventType::block: return "blocked";
    case EventType::unblock: return "unblocked";
    default: return eventName(type);
  }
}

std::string single(const Event& e, const std::string& node) {
  const std::string on = "ulvo on " + printable(node) + " ";
  switch (e.type) {
    case EventType::block:
    case EventType::unblock: {
      std::string s = on + pastTense(e.type) + " " + printable(e.ip);
      if (!e.host.empty()) s += " [" + printable(e.host) + "]";
      s += " (rule " + printable(e.rule);
      if (e.type == EventType::block) s += ", offence " + std::to_string(e.counter);
      return s + ")";
    }
    case EventType::repair: return on + "repaired the firewall: " + printable(e.text);
    case EventType::silent:
      return on + ": rule " + printable(e.rule) + " has read nothing: " + printable(e.text);
    case EventType::reload: return on + "refused a reload: " + printable(e.text);
    case EventType::fatal: return on + "stopped: " + printable(e.text);
    case EventType::fleet: return on + "fleet problem: " + printable(e.text);
    case EventType::test: return on + "test notification";
  }
  return on;
}

// The value of a named field, not yet escaped.
std::string field(const std::string& name, const Message& m, const std::string& node) {
  // For a digest the address, rule, host, counter and text come from its first listed event;
  // event, time, count and summary speak for the whole.
  const Event& e = m.events.front();
  if (name == "event") return eventName(m.type);
  if (name == "time") return isoTime(m.time);
  if (name == "node") return node;
  if (name == "ip") return e.ip;
  if (name == "rule") return e.rule;
  if (name == "host") return e.host;
  if (name == "counter") return std::to_string(e.counter);
  if (name == "text") return e.text;
  if (name == "count") return std::to_string(m.count);
  if (name == "summary") return summary(m, node);
  // An unknown name comes back in its braces, so {foo} in a template stays as written.
  return "{" + name + "}";
}

std::string jsonBody(const Message& m, const std::string& node) {
  std::string s = "{";
  // Each name must be one that field knows, or the value would be the name in braces. Each pair
  // can end in a comma because counter follows.
  for (const char* name : {"event", "time", "node", "ip", "rule", "host", "text", "summary"})
    s += std::string("\"") + name + "\":\"" + jsonEscape(field(name, m, node)) + "\",";
  s += "\"counter\":" + std::to_string(m.events.front().counter) +
       ",\"count\":" + std::to_string(m.count) + ",\"addresses\":[";
  // Commas go by what was written, not by position: with the addresses "", a, b the empty one is
  // passed over and no comma leads the list.
  bool first = true;
  for (const Event& e : m.events) {
    if (e.ip.empty()) continue;
    s += (first ? "\"" : ",\"") + jsonEscape(e.ip) + "\"";
    first = false;
  }
  return s + "]}";
}

// A single pass: inserted values go to out and are not scanned again, so a {rule} inside log text
// stays text.
std::string fillTemplate(const std::string& tpl, const Message& m, const std::string& node,
                         bool json) {
  std::string out;
  for (size_t i = 0; i < tpl.size(); ++i) {
    // {name}: letters only, so that a JSON template's own braces stay.
    size_t close = i + 1;
    while (close < tpl.size() && std::islower(static_cast<unsigned char>(tpl[close]))) ++close;
    // Anything but a full {name} is copied one character at a time. In {"t":"{ip}"} a quote
    // follows the first brace, so close stays at i + 1 and that brace is literal, while the inner
    // {ip} is replaced.
    if (tpl[i] != '{' || close == i + 1 || close >= tpl.size() || tpl[close] != '}') {
      out += tpl[i];
      continue;
    }
    const std::string value = field(tpl.substr(i + 1, close - i - 1), m, node);
    out += json ? jsonEscape(value) : printable(value);
    // The loop's ++i then steps past the closing brace.
    i = close;
  }
  return out;
}

}  // namespace

std::string summary(const Message& m, const std::string& node) {
  if (m.count <= 1) return single(m.events.front(), node);
  std::string s = std::to_string(m.count) + " ";
  if (m.type == EventType::block || m.type == EventType::unblock)
    s += std::string("addresses ") + pastTense(m.type);
  else
    s += std::string(eventName(m.type)) + " events";
  s += " in the last minute on " + printable(node) + ": ";
  for (size_t i = 0; i < m.events.size(); ++i) {
    const Event& e = m.events[i];
    if (i) s += ", ";
    // The first of address, rule and text that is not empty stands for the event, so a digest of
    // silent rules lists rule names.
    s += printable(e.ip.empty() ? e.rule.empty() ? e.text : e.rule : e.ip);
  }
  // count includes events that were not kept: 45 blocks with 20 listed end in "and 25 more".
  if (m.count > m.events.size()) s += " and " + std::to_string(m.count - m.events.size()) + " more";
  return s;
}

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // n is the byte length of the character at i, or 0 for invalid UTF-8. In that case one byte is
    // replaced and passed, so the loop still moves on.
    const size_t n = common::utf8At(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      (out += '\\') += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

// One pass, so the & of an entity just written is not escaped again: a<b&c becomes a&lt;b&amp;c.
std::string slackEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// Works on bytes: a blank becomes %20, not +, and the two UTF-8 bytes of é become %C3%A9. The
// unsigned char keeps isalnum's argument and the hex index in range.
std::string formEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string headerSafe(const std::string& s) {
  // What summary gives is printable already; anything else that could end
  // the header line becomes a blank.
  std::string p = s.substr(0, 900);
  for (char& c : p)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) c = ' ';
  return p;
}

Body webhookBody(const Target& t, const Message& m, const std::string& node) {
  const std::string line = summary(m, node);
  if (t.Format == "slack" || t.Format == "mattermost")
    return {"application/json", "{\"text\":\"" + jsonEscape(slackEscape(line)) + "\"}"};
  // The cut comes before the escaping, so it cannot split an escape sequence; a character cut in
  // half becomes U+FFFD in jsonEscape.
  if (t.Format == "discord")
    // No mention in a stranger's text may ping anyone.
    return {"application/json", "{\"content\":\"" + jsonEscape(line.substr(0, 1900)) +
                                    "\",\"allowed_mentions\":{\"parse\":[]}}"};
  if (t.Format == "ntfy") return {"text/plain; charset=utf-8", line};
  if (t.Format == "template") {
    // The first character that is not blank decides, and fillTemplate gets the same flag, so
    // content type and escaping agree. An empty or blank template counts as plain text.
    const bool json = t.Template.find_first_not_of(" \t\r\n") != std::string::npos &&
                      (t.Template[t.Template.find_first_not_of(" \t\r\n")] == '{' ||
                       t.Template[t.Template.find_first_not_of(" \t\r\n")] == '[');
    return {json ? "application/json" : "text/plain; charset=utf-8",
            fillTemplate(t.Template, m, node, json)};
  }
  return {"application/json", jsonBody(m, node)};
}

std::string mailText(const Target& t, const Message& m, const std::string& node) {
  std::string s = "To: " + t.To + "\n";
  s += "Subject: " + headerSafe(summary(m, node)) + "\n";
  s += "Content-Type: text/plain; charset=utf-8\n";
  // The second line end makes the empty line that closes the headers; the rest is body.
  s += "Auto-Submitted: auto-generated\n\n";
  s += "Event: " + std::string(eventName(m.type)) + "\nTime: " + isoTime(m.time) +
       "\nNode: " + printable(node) + "\n";
  if (m.count > 1) s += "Count: " + std::to_string(m.count) + "\n";
  s += "\n";
  for (const Event& e : m.events) {
    if (!e.ip.empty()) s += "Address: " + printable(e.ip) + "\n";
    if (!e.host.empty()) s += "Host: " + printable(e.host) + "\n";
    if (!e.rule.empty()) s += "Rule: " + printable(e.rule) + "\n";
    if (e.counter) s += "Offence: " + std::to_string(e.counter) + "\n";
    if (!e.text.empty()) s += "Text: " + printable(e.text) + "\n";
    s += "\n";
  }
  if (m.count > m.events.size())
    s += "... and " + std::to_string(m.count - m.events.size()) + " more\n";
  return s;
}

std::string abuseForm(const Target& t, const Event& e) {
  // Only the rule's name and the count: no path, user name or log text of
  // this host leaves it.
  std::string rule;
  // A rule "my rule!" is sent as "myrule", and one with no allowed character as "unnamed".
  for (char c : e.rule)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') rule += c;
  const std::string comment = "Blocked by ulvo: rule " +
                              (rule.empty() ? std::string("unnamed") : rule) + ", offence " +
                              std::to_string(e.counter);
  // The categories are chosen by the full rule name, not the filtered one.
  return "ip=" + formEscape(e.ip) + "&categories=" + formEscape(categoriesFor(t, e.rule)) +
         "&comment=" + formEscape(comment);
}

}  // namespace notify
