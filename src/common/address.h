// Address texts: the only texts that ever reach the firewall as a source.
#pragma once

#include <string_view>

namespace common {

// Four decimal parts 0 to 255 separated by dots, no leading zeros ("010"
// reads as octal to some tools).
bool isPlainIPv4(std::string_view ip);

}  // namespace common
