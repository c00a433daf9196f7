/*
 * Turns the text members of notify targets into checked, completed ones, in place. checkTargets
 * walks the list; checkTarget settles the kind, the event mask and the number defaults, then hands
 * over to the check of that kind, which may read a token or key file into Target::secret. The
 * first failure ends the walk, so targets before it are already completed and those after it are
 * untouched. categoriesFor reads Categories again for one rule and counts on the form that
 * checkAbuse accepted.
 */
#include "notify/settings.h"

#include <cctype>
#include <fstream>
#include <set>
#include <string_view>

#include "common/io.h"

namespace notify {

namespace {

// Read both ways: eventMask looks up the bit for a word, eventName the word for a bit. A type left
// out here is refused in a target's events and named "?".
constexpr std::pair<EventType, const char*> kEventNames[] = {
    {EventType::block, "block"},   {EventType::unblock, "unblock"}, {EventType::repair, "repair"},
    {EventType::silent, "silent"}, {EventType::reload, "reload"},   {EventType::fatal, "fatal"},
    {EventType::fleet, "fleet"},   {EventType::test, "test"},
};

// The words of text between blanks (and commas, with commas).
std::vector<std::string> words(std::string_view text, bool commas = true) {
  // Runs of separators give no empty words. With commas, "block, fatal" gives "block" and "fatal";
  // without, "ssh=18,22 *=15" gives "ssh=18,22" and "*=15", which keeps each category list whole.
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if ((commas && c == ',') || std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before it takes the next
      // word.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The mask starts with the test bit, so a test event reaches a target whatever its list says.
// "block, fatal" gives 128 + 1 + 32 = 161; an empty list counts as "block" and gives 129. One
// unknown word fails the target.
common::Status eventMask(Target& t) {
  t.eventMask = static_cast<uint32_t>(EventType::test);
  std::vector<std::string> list = words(t.Events);
  if (list.empty()) list.push_back("block");
  for (const std::string& w : list) {
    bool found = false;
    for (const auto& [type, name] : kEventNames)
      if (w == name) found = true, t.eventMask |= static_cast<uint32_t>(type);
    if (!found) return common::fail("unknown event \"" + w + "\"");
  }
  return {};
}

// http(s)://host[:port]/...; no user:password@ before the host.
common::Status checkUrl(const std::string& url, const char* what) {
  std::string_view rest = url;
  if (rest.starts_with("https://"))
    rest.remove_prefix(8);
  else if (rest.starts_with("http://"))
    rest.remove_prefix(7);
  else
    return common::fail(std::string(what) + " must begin with https:// or http://");
  // The authority ends at the first slash, question mark or hash, so an @ further on, as in a
  // path, is no credential and passes.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return common::fail(std::string(what) +
                        " carries credentials - put a token in a file named by tokenfile");
  if (authority.empty()) return common::fail(std::string(what) + " names no host");
  // The cast matters: where char is signed, bytes from 0x80 up would be negative and count as
  // control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return common::fail(std::string(what) + " holds a blank or a control character");
  return {};
}

// The first line of a secret's file, without its line end; only its owner
// may reach the file.
common::Status readSecret(const std::string& path, const char* what, std::string& out) {
  std::ifstream in(path);
  if (!in)
    return common::fail(std::string(what) + " \"" + path +
                        "\" cannot be read: " + common::fileErrorText(errno));
  if (common::Status mine = common::checkPrivateFile(path, std::string(what) + " \"" + path + "\"");
      !mine.ok())
    return mine;
  std::getline(in, out);
  // A file saved with CRLF or a trailing blank still gives the bare secret; blanks at the front
  // stay.
  while (!out.empty() &&
         (out.back() == '\r' || std::isspace(static_cast<unsigned char>(out.back()))))
    out.pop_back();
  if (out.empty()) return common::fail(std::string(what) + " \"" + path + "\" is empty");
  // The secret may go in a header line, which a control character inside it could break. A tab
  // within the secret is refused too.
  for (char c : out)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
      return common::fail(std::string(what) + " \"" + path + "\" holds a control character");
  return {};
}

common::Status checkWebhook(Target& t) {
  if (common::Status u = checkUrl(t.Url, "url"); !u.ok()) return u;
  static const std::set<std::string, std::less<>> formats{
      "", "json", "slack", "mattermost", "discord", "ntfy", "template"};
  if (!formats.count(t.Format)) return common::fail("unknown format \"" + t.Format + "\"");
  if (t.Format == "template" && t.Template.empty())
    return common::fail("format template needs a template");
  // An empty name passes, since the loop has nothing to look at; it stands for the default header.
  for (char c : t.TokenHeader)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
      return common::fail("tokenheader is no header name");
  if (!t.TokenFile.empty()) return readSecret(t.TokenFile, "tokenfile", t.secret);
  return {};
}

common::Status checkAbuse(Target& t) {
  if (t.BaseUrl.empty()) t.BaseUrl = kAbuseBaseUrl;
  if (common::Status u = checkUrl(t.BaseUrl, "baseurl"); !u.ok()) return u;
  while (t.BaseUrl.ends_with('/')) t.BaseUrl.pop_back();
  if (t.KeyFile.empty()) return common::fail("an abuseipdb target needs a keyfile");
  for (const std::string& w : words(t.Categories, false)) {
    // Without "=", find gives npos, and npos + 1 wraps to 0, so "18,22" is taken whole;
    // "ssh=18,22" gives "18,22". A word such as "ssh=" leaves nothing and is refused.
    const std::string_view list = std::string_view(w).substr(w.find('=') + 1);
    if (list.empty()) return common::fail("categories \"" + w + "\" give no category");
    for (char c : list)
      if (!std::isdigit(static_cast<unsigned char>(c)) && c != ',')
        return common::fail("categories \"" + w + "\" are not numbers");
  }
  if (t.DailyLimit < 0) return common::fail("dailylimit is negative");
  return readSecret(t.KeyFile, "keyfile", t.secret);
}

common::Status checkTarget(Target& t) {
  if (t.Kind == "webhook")
    t.kind = Kind::webhook;
  else if (t.Kind == "mail")
    t.kind = Kind::mail;
  else if (t.Kind == "abuseipdb")
    t.kind = Kind::abuseipdb;
  else
    return common::fail("unknown kind \"" + t.Kind + "\" (webhook, mail or abuseipdb)");
  if (common::Status e = eventMask(t); !e.ok()) return e;
  // Retries may be -1 because that is its unset value, replaced by 3 just below; an explicit 0
  // stays 0. RateLimit keeps its 0 here.
  if (t.RateLimit < 0 || t.Timeout < 0 || t.Retries < -1)
    return common::fail("ratelimit, timeout and retries cannot be negative");
  if (t.Retries == -1) t.Retries = 3;
  if (t.Timeout == 0) t.Timeout = 10;
  if (!t.CaFile.empty() && std::ifstream(t.CaFile).fail())
    return common::fail("cafile \"" + t.CaFile + "\" cannot be read");
  switch (t.kind) {
    case Kind::webhook: return checkWebhook(t);
    case Kind::abuseipdb: return checkAbuse(t);
    case Kind::mail:
      if (!plainMailAddress(t.To)) return common::fail("to is not a plain mail address");
      // The default must come before the next line, as front() on an empty string is undefined.
      if (t.Sendmail.empty()) t.Sendmail = kDefaultSendmail;
      if (t.Sendmail.front() != '/') return common::fail("sendmail must be an absolute path");
      return {};
  }
  return {};
}

}  // namespace

// Matches one whole value, not bits: a mask of several types joined together gives "?".
const char* eventName(EventType type) {
  for (const auto& [t, name] : kEventNames)
    if (t == type) return name;
  return "?";
}

bool plainMailAddress(const std::string& text) {
  // This is the first @; a second one fails the loop below, being no word character. The test that
  // something follows the @ also makes front() and back() on the domain valid at the end.
  const size_t at = text.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= text.size() || text.front() == '-' ||
      text.size() > 254)
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The characters _ % + count only before the @, so "a+b@host" passes and "a@b+c" does not. A
    // domain needs no dot.
    const bool word =
        std::isalnum(c) || c == '.' || c == '-' || (i < at && (c == '_' || c == '%' || c == '+'));
    if (i != at && !word) return false;
  }
  const std::string_view domain = std::string_view(text).substr(at + 1);
  return domain.front() != '.' && domain.front() != '-' && domain.back() != '.';
}

std::string categoriesFor(const Target& target, const std::string& rule) {
  std::string fallback;
  // An entry for the rule wins at once, wherever it stands; a bare list or "*" is only remembered,
  // the last one counting. With "*=15 ssh=18,22", rule "ssh" gets "18,22" and any other rule "15".
  for (const std::string& w : words(target.Categories, false)) {
    const size_t eq = w.find('=');
    if (eq == std::string::npos || w.compare(0, eq, "*") == 0)
      fallback = w.substr(eq == std::string::npos ? 0 : eq + 1);
    else if (w.compare(0, eq, rule) == 0)
      return w.substr(eq + 1);
  }
  return fallback.empty() ? "15" : fallback;  // 15: hacking
}

common::Status checkTargets(std::vector<Target>& targets) {
  std::set<std::string, std::less<>> names;
  for (Target& t : targets) {
    if (t.Name.empty()) return common::fail("Invalid notify target: it needs a name");
    // Names are compared before Enable is looked at, so a disabled target still takes up its name.
    // Beyond that a disabled target is not checked and its secret file is not read.
    if (!names.insert(t.Name).second)
      return common::fail("Invalid notify target \"" + t.Name + "\": the name is given twice");
    if (!t.Enable) continue;
    if (common::Status s = checkTarget(t); !s.ok())
      return common::fail("Invalid notify target \"" + t.Name + "\": " + s.error());
  }
  return {};
}

}  // namespace notify
