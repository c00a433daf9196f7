// The one integer parser of the files the daemon reads.
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

// Optional sign, decimal digits, signed 64-bit range; nothing else.
bool parseNumber(std::string_view text, int64_t* value);

}  // namespace common
