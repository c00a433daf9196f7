// Address texts: every address function of common/address.h against the
// C library's parser. A new function is one line in kChecks.
#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>

#include "common/address.h"
#include "fuzz.h"

namespace {

struct Parsed {
  int family = 0;  // AF_INET, AF_INET6, or 0: no address
  unsigned char bytes[16] = {};
};

Parsed parse(const std::string& s) {
  Parsed p;
  if (s.find('\0') != std::string::npos) return p;  // inet_pton would stop there
  if (inet_pton(AF_INET, s.c_str(), p.bytes) == 1)
    p.family = AF_INET;
  else if (inet_pton(AF_INET6, s.c_str(), p.bytes) == 1)
    p.family = AF_INET6;
  return p;
}

// The same address with an IPv4-mapped IPv6 address as its IPv4 address,
// which is how the canonical text names it.
Parsed unmapped(Parsed p) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (p.family == AF_INET6 && std::equal(prefix, prefix + 12, p.bytes)) {
    p.family = AF_INET;
    std::copy(p.bytes + 12, p.bytes + 16, p.bytes);
    std::fill(p.bytes + 4, p.bytes + 16, 0);
  }
  return p;
}

// Plain IPv4 is exactly what inet_pton takes and inet_ntop gives back
// unchanged (four decimal parts, no leading zeros).
void plainIPv4(const std::string& s) {
  Parsed p = parse(s);
  char back[INET_ADDRSTRLEN] = {};
  bool plain = p.family == AF_INET && inet_ntop(AF_INET, p.bytes, back, sizeof back) && s == back;
  fuzz::check(common::isPlainIPv4(s) == plain, "isPlainIPv4 disagrees with inet_pton/inet_ntop");
}

// Loopback: 127.0.0.0/8, ::1, ::ffff:127.0.0.0/104, decided on the bytes.
void loopback(const std::string& s) {
  Parsed p = parse(s);
  const unsigned char* b = p.bytes;
  bool want = false;
  if (p.family == AF_INET) want = b[0] == 127;
  if (p.family == AF_INET6) {
    bool zeros10 = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; });
    bool one =
        zeros10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    bool mapped = zeros10 && b[10] == 0xff && b[11] == 0xff && b[12] == 127;
    want = one || mapped;
  }
  fuzz::check(common::isLoopback(s) == want, "isLoopback disagrees with the address bytes");
}

// A canonicalising function (text -> canonical text, or empty / nullopt
// when the text is no address): what it gives is an address, the same
// address, and its own canonical form.
template <auto F>
void canonical(const std::string& s) {
  auto result = F(s);
  std::string out;
  if constexpr (std::is_same_v<decltype(result), std::optional<std::string>>) {
    if (!result) return;
    out = *result;
  } else {
    out = std::string(result);
    if (out.empty()) return;
  }
  Parsed in = unmapped(parse(s)), got = parse(out);
  fuzz::check(got.family != 0, "canonical form is no address");
  if (in.family != 0)
    fuzz::check(in.family == got.family && std::equal(in.bytes, in.bytes + 16, got.bytes),
                "canonical form names another address");
  auto again = F(out);
  std::string twice;
  if constexpr (std::is_same_v<decltype(again), std::optional<std::string>>)
    twice = again.value_or("");
  else
    twice = std::string(again);
  fuzz::check(twice == out, "canonical form is not canonical");
}

using Check = void (*)(const std::string&);
const Check kChecks[] = {
    plainIPv4,
    loopback,
    canonical<common::canonicalAddress>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(fuzz::text(data, size));
  for (Check c : kChecks) c(s);
  return 0;
}
