/*
 * Parses, compares and prints IP addresses and networks. Both families share one 16-byte array in
 * network order, with an IPv4 address in the first four bytes and zeros after it, so that one
 * masking routine and a plain array comparison serve both. parseAddress leaves a mapped IPv6
 * address as IPv6, while addressText prints it as IPv4 and parseNetwork converts it when the
 * prefix is 96 or longer. Text that does not parse gives an empty optional or false.
 */
#include "common/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

namespace common {

namespace {

using Bytes = std::array<unsigned char, 16>;

// inet_pton wants a NUL-terminated text; one with a NUL of its own, or too
// long to be an address, is none.
bool parseIPv6(std::string_view text, Bytes& bytes) {
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
    return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return inet_pton(AF_INET6, buf, bytes.data()) == 1;
}

bool parseIPv4(std::string_view text, Bytes& bytes) {
  // Also bounds the copy below: a plain IPv4 text has at most 15 characters, which fit buf with
  // the closing NUL.
  if (!isPlainIPv4(text)) return false;
  char buf[INET_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  // The twelve bytes after the address must be zero, because addresses are compared as whole
  // arrays.
  bytes = {};
  return inet_pton(AF_INET, buf, bytes.data()) == 1;
}

bool isMapped(const Bytes& b) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), prefix, sizeof prefix) == 0;
}

std::string formatIPv4(const unsigned char* four) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, four, buf, sizeof buf);
  return buf;
}

std::string formatSystem(bool v6, const Bytes& b) {
  if (!v6) return formatIPv4(b.data());
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return buf;
}

// glibc's inet_ntop gives the RFC 5952 text, except for the deprecated
// IPv4-compatible addresses (::/96), which it writes with a dotted tail
// ("::1.2.3.4"); RFC 5952 keeps dotted tails to mapped addresses only.
std::string formatIPv6(const Bytes& b) {
  std::string text = formatSystem(true, b);
  if (text.find('.') != std::string::npos && !isMapped(b)) {
    const unsigned w6 = b[12] << 8 | b[13], w7 = b[14] << 8 | b[15];
    char tail[16];
    if (w6 != 0)
      snprintf(tail, sizeof tail, "%x:%x", w6, w7);
    else
      snprintf(tail, sizeof tail, "%x", w7);
    text = std::string("::") + tail;
  }
  return text;
}

void clearHostBits(Bytes& b, int prefix) {
  for (int i = 0; i < 16; ++i) {
    // With prefix 20, bytes 0 and 1 stay, byte 2 has keep 4 and is masked with 0xf0, and byte 3
    // and those after it become zero.
    const int keep = prefix - 8 * i;  // bits of this byte that stay
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<unsigned char>(b[i] & (0xff << (8 - keep)));
  }
}

// A prefix length: decimal, no leading zeros, at most max.
std::optional<int> parsePrefix(std::string_view text, int max) {
  // Three digits at most, so n cannot overflow. "0" is accepted, "08" is not.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

Network network(bool v6, std::initializer_list<unsigned char> head, int prefix) {
  Network n{v6, {}, prefix};
  // head gives only the leading bytes; the rest stay zero.
  std::copy(head.begin(), head.end(), n.bytes.begin());
  return n;
}

// Never an offender, nor inside a blocked network. ::ffff:0:0/96 holds the
// mapped loopback addresses; a network that covers it is refused whole.
const Network kNeverBlocked[] = {
    network(false, {127}, 8),                                              // loopback
    network(false, {0, 0, 0, 0}, 32),                                      // unspecified
    network(false, {224}, 4),                                              // multicast
    network(true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128),  // ::1
    network(true, {}, 128),                                                // ::
    network(true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96),         // mapped
    network(true, {0xff}, 8),                                              // multicast
};

}  // namespace

bool isPlainIPv4(std::string_view ip) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    // Stops after three digits, which keeps value small. In "1.2.3.1234" the last part ends at
    // 123, and the digit left over fails the end check.
    while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && i - start < 3) {
      value = value * 10 + (ip[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || value > 255) return false;
    // A leading zero is refused because some parsers read such a part as octal: 010 could mean 8
    // or 10.
    if (len > 1 && ip[start] == '0') return false;
    ++parts;
    if (parts == 4) return i == ip.size();
    if (i >= ip.size() || ip[i] != '.') return false;
    ++i;
  }
}

std::optional<std::string> canonicalAddress(std::string_view text) {
  std::optional<Address> a = parseAddress(text);
  if (!a) return std::nullopt;
  return addressText(*a);
}

std::optional<Network> parseNetwork(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash), len = text.substr(slash + 1);
  Network n;
  std::optional<int> prefix;
  if (parseIPv4(addr, n.bytes)) {
    prefix = parsePrefix(len, 32);
  } else if (parseIPv6(addr, n.bytes)) {
    n.v6 = true;
    prefix = parsePrefix(len, 128);
    if (prefix && *prefix >= 96 && isMapped(n.bytes)) {
      std::memmove(n.bytes.data(), n.bytes.data() + 12, 4);
      std::memset(n.bytes.data() + 4, 0, 12);
      n.v6 = false;
      *prefix -= 96;
    }
  }
  if (!prefix) return std::nullopt;
  n.prefix = *prefix;
  clearHostBits(n.bytes, n.prefix);
  return n;
}

bool contains(const Network& network, std::string_view address) {
  Bytes b;
  const bool v6 = isIPv6(address);
  if (v6 != network.v6 || !(v6 ? parseIPv6(address, b) : parseIPv4(address, b))) return false;
  // Only the address is masked here, so network must come with its host bits already clear.
  clearHostBits(b, network.prefix);
  return b == network.bytes;
}

std::string blockedSource(const std::string& address, int ipv6Prefix) {
  Bytes b;
  if (ipv6Prefix >= 128 || !isIPv6(address) || !parseIPv6(address, b)) return address;
  // With prefix 64, 2001:db8:1:2:3::4 becomes 2001:db8:1:2::/64. IPv4 addresses, and any address
  // when the prefix is 128 or more, were returned unchanged above.
  clearHostBits(b, ipv6Prefix);
  return formatIPv6(b) + "/" + std::to_string(ipv6Prefix);
}

bool isFirewallSource(std::string_view text) {
  if (isPlainIPv4(text)) return true;
  const size_t slash = text.find('/');
  const std::string_view addr = text.substr(0, slash);
  // Just one spelling of an address is accepted. A mapped address fails too, since its canonical
  // text is the IPv4 one.
  if (!isIPv6(addr) || canonicalAddress(addr) != addr) return false;
  if (slash == std::string_view::npos) return true;
  std::optional<int> prefix = parsePrefix(text.substr(slash + 1), 127);
  // Building the text again catches host bits that are set: 2001:db8::1/64 would come out as
  // 2001:db8::/64 and so does not match. A single address has to be written without /128.
  return prefix && *prefix >= 1 && blockedSource(std::string(addr), *prefix) == text;
}

bool isLoopback(std::string_view ip) {
  std::optional<Address> a = parseAddress(ip);
  if (!a) return false;
  const Bytes& b = a->bytes;
  if (!a->v6) return b[0] == 127;
  if (isMapped(b)) return b[12] == 127;
  static const Bytes one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b == one;
}

bool isHostAddress(std::string_view ip) {
  std::optional<Address> a = parseAddress(ip);
  if (!a) return false;
  const Bytes& b = a->bytes;
  if (a->v6 && !isMapped(b)) {
    return b[0] != 0xff && std::any_of(b.begin(), b.end(), [](unsigned char c) { return c != 0; });
  }
  // Mapped and plain IPv4 addresses meet here, so the tests below apply to both alike.
  const unsigned char* v4 = a->v6 ? b.data() + 12 : b.data();
  const bool unspecified = (v4[0] | v4[1] | v4[2] | v4[3]) == 0;
  const bool broadcast = (v4[0] & v4[1] & v4[2] & v4[3]) == 0xff;
  const bool multicast = v4[0] >= 224 && v4[0] <= 239;
  return !unspecified && !broadcast && !multicast;
}

bool isBlockable(std::string_view source) {
  // A plain IPv4 address, almost every source, without building networks:
  // outside 127/8, 0.0.0.0/32 and 224/4 (kNeverBlocked).
  if (Bytes b; parseIPv4(source, b))
    return b[0] != 127 && (b[0] | b[1] | b[2] | b[3]) != 0 && (b[0] & 0xf0) != 224;
  std::optional<Network> n;
  if (std::optional<Address> a = parseAddress(source)) {
    // A mapped address is judged as the IPv4 address it is.
    n = isMapped(*a) ? parseNetwork(addressText(*a) + "/32")
                     : Network{a->v6, a->bytes, a->v6 ? 128 : 32};
  } else if (isIPv6(source)) {  // an IPv6 network; IPv4 networks are no sources
    n = parseNetwork(source);
  }
  if (!n) return false;
  // Overlap works in both directions, so a network wider than a protected one is refused as well:
  // fe00::/7 holds the multicast range ff00::/8.
  return std::none_of(std::begin(kNeverBlocked), std::end(kNeverBlocked),
                      [&](const Network& never) { return overlap(*n, never); });
}

std::optional<Address> parseAddress(std::string_view text) {
  Address a;
  if (parseIPv4(text, a.bytes)) return a;
  // A mapped address gets here and keeps v6 true with all 16 bytes. Callers that want it as IPv4
  // test isMapped and go through addressText.
  if (!parseIPv6(text, a.bytes)) return std::nullopt;
  a.v6 = true;
  return a;
}

bool isMapped(const Address& address) { return address.v6 && isMapped(address.bytes); }

std::string addressText(const Address& address) {
  // readNetwork and holding in the block list code depend on this to turn a mapped address into
  // IPv4.
  if (isMapped(address)) return formatIPv4(address.bytes.data() + 12);
  return address.v6 ? formatIPv6(address.bytes) : formatIPv4(address.bytes.data());
}

// The shorter prefix holds the other's network.
bool overlap(const Network& a, const Network& b) {
  if (a.v6 != b.v6) return false;
  const int prefix = std::min(a.prefix, b.prefix);
  Bytes x = a.bytes, y = b.bytes;
  clearHostBits(x, prefix);
  clearHostBits(y, prefix);
  return x == y;
}

std::string networkText(const Network& n) {
  return (n.v6 ? formatIPv6(n.bytes) : formatIPv4(n.bytes.data())) + "/" + std::to_string(n.prefix);
}

// Unlike addressText, this keeps a mapped address in its IPv6 form and leaves inet_ntop's text as
// it is.
std::string systemText(const Address& address) { return formatSystem(address.v6, address.bytes); }

}  // namespace common
