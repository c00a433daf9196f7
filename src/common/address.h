// Address texts: the only texts that ever reach the firewall as a source.
// An offender is a dotted IPv4 address or an IPv6 address in its RFC 5952
// text, so that every spelling of one address is one offender; an IPv6
// offender may also be blocked as the network around it ("2001:db8::/64").
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Four decimal parts 0 to 255 separated by dots, no leading zeros ("010"
// reads as octal to some tools).
bool isPlainIPv4(std::string_view ip);

// The one text of an address: a plain IPv4 address as it is; an IPv6
// address (no prefix length, no zone) in RFC 5952 form (lower case, the
// longest run of zero fields compressed, a single zero field not); an
// IPv4-mapped IPv6 address as its dotted IPv4 address. nullopt for
// anything else.
std::optional<std::string> canonicalAddress(std::string_view text);

// For a canonical address or a firewall source: true for the IPv6 family.
inline bool isIPv6(std::string_view address) { return address.find(':') != std::string_view::npos; }

// A network in CIDR form. IPv4 networks keep their four bytes first.
struct Network {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // host bits cleared
  int prefix = 0;
};

// "10.0.0.0/8", "2001:db8::/32": an address as canonicalAddress takes it
// (the IPv4 part plain), "/", and a prefix length without leading zeros
// (0 to 32, or 0 to 128). Host bits are cleared; an IPv4-mapped IPv6
// network of prefix 96 or longer is the IPv4 network it maps. nullopt for
// any other text.
std::optional<Network> parseNetwork(std::string_view text);

// Whether two networks share an address (same family only).
bool overlap(const Network& a, const Network& b);

// The network in the form parseNetwork reads: "10.0.0.0/8", "2001:db8::/32".
std::string networkText(const Network& n);

// Whether a canonical address lies in the network (same family only).
bool contains(const Network& network, std::string_view address);

// What is blocked for a canonical address: the address itself, or for an
// IPv6 address and a prefix length below 128, its network in CIDR form
// ("2001:db8:1:2::/64").
std::string blockedSource(const std::string& address, int ipv6Prefix);

// True for a text that blockedSource can give: a plain IPv4 address, a
// canonical IPv6 address, or a canonical IPv6 network with a prefix length
// of 1 to 127. Nothing else may reach a firewall program.
bool isFirewallSource(std::string_view text);

// True for an address text naming this host's loopback: 127.0.0.0/8, ::1
// and ::ffff:127.x.y.z (an IPv4-mapped loopback address).
bool isLoopback(std::string_view ip);

// False for an address no host has: the unspecified address (0.0.0.0, ::),
// multicast (224.0.0.0/4, ff00::/8) and the broadcast 255.255.255.255, in
// either spelling of an IPv4 address. Such a report is not an offender.
bool isHostAddress(std::string_view ip);

// False for a firewall source that must never be blocked: one that is or
// holds this host's loopback (127.0.0.0/8, ::1, ::ffff:127.x.y.z), the
// unspecified address (0.0.0.0, ::) or a multicast one (224.0.0.0/4,
// ff00::/8). A network is judged whole: "::2" with a prefix of 64 is
// "::/64", whose rule would cut the host off from its own services.
bool isBlockable(std::string_view source);

// An address as the system calls take it; IPv4 in the first four bytes.
struct Address {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};

// A plain IPv4 address or an IPv6 address (no prefix, no zone), as
// inet_pton reads them; nullopt for any other text.
std::optional<Address> parseAddress(std::string_view text);

// True for an IPv6 address of ::ffff:0:0/96, an IPv4 address mapped.
bool isMapped(const Address& address);

// The address's one text, as canonicalAddress gives it.
std::string addressText(const Address& address);

// The text inet_ntop gives, which differs from the one text for mapped
// addresses ("::ffff:192.0.2.1") and those of ::/96 ("::1.2.3.4"). The
// fleet's messages and the nftables elements carry it.
std::string systemText(const Address& address);

}  // namespace common
