/*
 * Turns an offence into message headers and back, and holds the rules both directions share. On
 * the way out, fit() repairs what can be repaired, checkOffence() refuses the rest, and encode()
 * writes the headers without checking anything itself. On the way in, decode() bounds each header
 * it reads, converts the numbers and runs the same checkOffence(), so a receiver applies the
 * sender's rules again. The functions keep no state between calls.
 */
#include "fleet/offence.h"

#include <netinet/in.h>  // INET6_ADDRSTRLEN
#include <string.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "common/address.h"
#include "common/utf8.h"
#include "fleet/settings.h"

namespace fleet {

namespace {

// Field bounds: a message whose field is longer is refused as oversized.
constexpr size_t kMaxAddress = INET6_ADDRSTRLEN - 1;
constexpr size_t kMaxRule = 128;
constexpr size_t kMaxNode = 64;
// The length alone does not rule out overflow: 9999999999999999999 also has 19 digits. parseNumber
// catches that.
constexpr size_t kMaxNumber = 19;  // digits of INT64_MAX
// "block" and "unban" are both 5 bytes long.
constexpr size_t kMaxKind = 5;
constexpr size_t kMaxHeaders = 16;
constexpr size_t kMaxStamp = 40;
constexpr size_t kMaxSignature = 100;  // base64 of 64 bytes is 88

constexpr const char* kHeaderKind = "Ulvo-Kind";
constexpr const char* kHeaderAddress = "Ulvo-Address";
constexpr const char* kHeaderRule = "Ulvo-Rule";
constexpr const char* kHeaderNode = "Ulvo-Node";
constexpr const char* kHeaderTime = "Ulvo-Time";
constexpr const char* kHeaderCounter = "Ulvo-Counter";
constexpr const char* kHeaderStamp = "Ulvo-Stamp";
constexpr const char* kHeaderSignature = "Ulvo-Signature";

// The canonical text of an address, and whether it may be blocked at all.
struct Address {
  std::string text;  // empty: not a plain address
  bool blockable = false;
};

bool blockableV4(uint32_t a) {
  const uint32_t top = a >> 24;
  if (top == 0 || top == 127) return false;  // this network, loopback
  if ((a >> 28) == 0xE) return false;        // multicast
  return a != 0xFFFFFFFFu;                   // broadcast
}

Address parseAddress(const std::string& text) {
  Address out;
  if (text.size() > kMaxAddress) return out;
  const std::optional<common::Address> a = common::parseAddress(text);
  if (!a) return out;
  out.text = common::systemText(*a);
  if (!a->v6 || common::isMapped(*a)) {
    const unsigned char* b = a->bytes.data() + (a->v6 ? 12 : 0);
    out.blockable = blockableV4(uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
  } else {
    out.blockable = common::isBlockable(out.text);
  }
  return out;
}

// Bytes from 0x80 up pass, so UTF-8 rule names survive. The cast matters: where char is signed,
// such bytes are negative and would fail the first comparison.
bool isRuleByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u != 0x7f && c != '"' && c != '\\';
}

// One header of a received message: present once, at most max bytes.
common::Status headerField(const Message& msg, const char* key, size_t max, std::string* out) {
  // The lookup is exact, including upper and lower case.
  auto it = msg.headers.find(key);
  if (it == msg.headers.end()) return common::fail(std::string("no header ") + key);
  const std::vector<std::string>& values = it->second;
  // A repeated header is refused rather than resolved to its first or last value, so no two
  // readers can take different values from one message.
  if (values.size() != 1)
    return common::fail(std::string("header ") + key + " given " + std::to_string(values.size()) +
                        " times");
  if (values[0].size() > max)
    return common::fail(std::string("header ") + key + " of " + std::to_string(values[0].size()) +
                        " bytes (at most " + std::to_string(max) + ")");
  *out = values[0];
  return {};
}

// Accepts digits only, so "-5", "+5" and " 5" fail, while "007" reads as 7.
bool parseNumber(const std::string& text, int64_t* value) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // from_chars reports a value beyond INT64_MAX as an error and leaves *value as it was.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

const char* kindText(Kind kind) { return kind == Kind::block ? "block" : "unban"; }

// Reports the first rule broken. Texts not yet known to be harmless go into the error through
// printable(); the address is shown as it is only once it equals its canonical form.
common::Status checkOffence(const Offence& o) {
  const Address address = parseAddress(o.address);
  // One address must have one spelling: "2001:DB8::1" parses, but its canonical text is
  // "2001:db8::1", so it is refused here unless fit() rewrote it first.
  if (address.text.empty() || address.text != o.address)
    return common::fail("address " + printable(o.address) + " is not a plain IP address");
  if (!address.blockable)
    return common::fail("address " + o.address +
                        " is unspecified, loopback, multicast or broadcast");
  if (o.rule.empty() || o.rule.size() > kMaxRule ||
      !std::all_of(o.rule.begin(), o.rule.end(), isRuleByte))
    return common::fail("rule " + printable(o.rule) + " is empty, longer than " +
                        std::to_string(kMaxRule) +
                        " bytes or holds control characters, '\"' or '\\'");
  if (!isNodeName(o.node)) return common::fail("node " + printable(o.node) + " is no node name");
  if (o.time < 0) return common::fail("time " + std::to_string(o.time) + " is negative");
  if (o.counter < 1) return common::fail("counter " + std::to_string(o.counter) + " is below 1");
  return {};
}

// Run before checkOffence() on local offences. Node, time and counter are left alone, so the check
// can still fail afterwards.
void fit(Offence& offence) {
  std::string& rule = offence.rule;
  // Cutting comes before the UTF-8 pass because it can split a character: 127 ASCII bytes followed
  // by a two-byte letter leave a lone lead byte at the end, which the loop below turns into '_'.
  if (rule.size() > kMaxRule) rule.resize(kMaxRule);
  std::replace_if(
      rule.begin(), rule.end(), [](char c) { return !isRuleByte(c); }, '_');
  // Bytes that are not UTF-8 would reach the receivers as \xNN, which a
  // signature over the rule could not survive.
  for (size_t i = 0; i < rule.size();) {
    const size_t n = common::utf8At(rule, i);
    if (n == 0)
      rule[i++] = '_';
    else
      i += n;
  }
  if (rule.empty()) rule = "unnamed";
  // An address that does not parse stays unchanged, for checkOffence() to refuse by its own text.
  if (const Address a = parseAddress(offence.address); !a.text.empty()) offence.address = a.text;
}

std::vector<std::pair<const char*, std::string>> encode(const Offence& o) {
  std::vector<std::pair<const char*, std::string>> headers = {
      {kHeaderKind, kindText(o.kind)},       {kHeaderNode, o.node},
      {kHeaderAddress, o.address},           {kHeaderRule, o.rule},
      {kHeaderTime, std::to_string(o.time)}, {kHeaderCounter, std::to_string(o.counter)}};
  // An unsigned offence gets no empty header; decode() reads a missing one back as an empty
  // string.
  if (!o.stamp.empty()) headers.emplace_back(kHeaderStamp, o.stamp);
  if (!o.signature.empty()) headers.emplace_back(kHeaderSignature, o.signature);
  return headers;
}

common::Result<Offence> decode(const Message& msg) {
  if (msg.body != 0)
    return common::fail("a body of " + std::to_string(msg.body) + " bytes where none is expected");
  if (msg.headers.empty()) return common::fail("no headers");
  // Headers with other names are not refused, they only count towards this limit.
  if (msg.headers.size() > kMaxHeaders)
    return common::fail(std::to_string(msg.headers.size()) + " headers (at most " +
                        std::to_string(kMaxHeaders) + ")");

  Offence offence;
  std::string kind, time, counter;
  // Each tuple names a header, its size limit and where the value goes. Numbers land in local
  // strings first, as they still need parsing.
  for (auto [key, max, out] :
       {std::tuple{kHeaderKind, kMaxKind, &kind}, std::tuple{kHeaderNode, kMaxNode, &offence.node},
        std::tuple{kHeaderAddress, kMaxAddress, &offence.address},
        std::tuple{kHeaderRule, kMaxRule, &offence.rule},
        std::tuple{kHeaderTime, kMaxNumber, &time},
        std::tuple{kHeaderCounter, kMaxNumber, &counter}}) {
    if (common::Status r = headerField(msg, key, max, out); !r.ok()) return common::fail(r.error());
  }
  if (kind == "block")
    offence.kind = Kind::block;
  else if (kind == "unban")
    offence.kind = Kind::unban;
  else
    return common::fail("unknown kind " + printable(kind));
  if (!parseNumber(time, &offence.time))
    return common::fail("time " + printable(time) + " is not a number");
  if (!parseNumber(counter, &offence.counter))
    return common::fail("counter " + printable(counter) + " is not a number");
  for (auto [key, max, out] : {std::tuple{kHeaderStamp, kMaxStamp, &offence.stamp},
                               std::tuple{kHeaderSignature, kMaxSignature, &offence.signature}}) {
    if (msg.headers.count(key) == 0) continue;
    if (common::Status r = headerField(msg, key, max, out); !r.ok()) return common::fail(r.error());
  }
  // Has to see the rule as received: the \xNN form made below contains a backslash, which
  // isRuleByte refuses, and can grow past 128 bytes.
  if (common::Status r = checkOffence(offence); !r.ok()) return common::fail(r.error());
  // Bytes that are not UTF-8 pass the check; as \xNN they cannot reach a
  // log line or the database raw.
  offence.rule = common::printableText(offence.rule);
  return offence;
}

}  // namespace fleet
