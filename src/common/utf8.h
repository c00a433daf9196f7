// The one UTF-8 decoder of the daemon and its tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// The well-formed UTF-8 sequence at s[i]: its length, and its code point in
// *cp when cp is given; 0 for anything else (overlong forms, surrogates,
// values past U+10FFFF, a cut sequence). ASCII gives 1.
size_t utf8At(std::string_view s, size_t i, uint32_t* cp = nullptr);

// Appends s with control characters, DEL and bytes that are not valid
// UTF-8 as \xNN and a backslash as "\\": host names, log lines and the
// fleet's rule names come from strangers and must not drive the reader's
// terminal.
void appendPrintable(std::string& out, std::string_view s);
std::string printableText(std::string_view s);

}  // namespace common
