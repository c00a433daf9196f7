/*
 * Decodes one UTF-8 sequence at a time, and escapes as hex, byte by byte, what the decoder
 * rejects.
 */
#include "common/utf8.h"

namespace common {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

size_t utf8At(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c >= 0xF8 || i + len > s.size()) return 0;
  // Keeps the lead byte's payload bits: for two bytes the mask is 0x1F, so 0xC3 gives 3, and 0xA9
  // after it makes 0xE9.
  uint32_t v = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  // Indexed by length: 0xC0 0x80 decodes to 0, below 0x80, and is refused.
  static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < minimum[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  if (cp) *cp = v;
  return len;
}

void appendPrintable(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c >= 0x80 ? utf8At(s, i) : 1;
    if (c >= 0x80 && len > 0) {
      out.append(s, i, len);
      i += len;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    // Moves one byte only, so a valid sequence right after a rejected byte is still found.
    ++i;
  }
}

std::string printableText(std::string_view s) {
  std::string out;
  appendPrintable(out, s);
  return out;
}

}  // namespace common
