// Address texts: the only texts that ever reach the firewall as a source.
#pragma once

#include <string_view>

namespace common {

// Four decimal parts 0 to 255 separated by dots, no leading zeros ("010"
// reads as octal to some tools).
bool isPlainIPv4(std::string_view ip);

// True for an address text naming this host's loopback: 127.0.0.0/8, ::1
// and ::ffff:127.x.y.z (an IPv4-mapped loopback address). Blocking one of
// them would cut the host off from its own services.
bool isLoopback(std::string_view ip);

}  // namespace common
