/*
 * Appends JSON strings, cleaned UTF-8, numbers and padded table cells to a caller's string. The
 * JSON and UTF-8 paths share appendCharAt, so they replace malformed bytes alike.
 */
#include "protocol/text.h"

#include <charconv>
#include <cmath>

#include "common/utf8.h"

namespace control {

namespace {
const char kHex[] = "0123456789abcdef";

// The UTF-8 character at s[i], or U+FFFD for a byte that starts none;
// gives the index after it.
size_t appendCharAt(std::string& out, std::string_view s, size_t i) {
  const size_t len = common::utf8At(s, i);
  if (len == 0) {
    out += "\xEF\xBF\xBD";
    // Moving on by one byte gives each bad byte its own U+FFFD and lets a valid character right
    // after it survive.
    return i + 1;
  }
  out.append(s, i, len);
  return i + len;
}
}  // namespace

size_t utf8Length(std::string_view s, size_t i) { return common::utf8At(s, i); }

void appendJson(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain ASCII go in one append: record lists are mostly that.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      // These are the bytes that end a run; 0x7F is not among them, as JSON allows it unescaped.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s, i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i = appendCharAt(out, s, i);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    ++i;
  }
  out += '"';
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJson(out, s);
  return out;
}

void appendValidUtf8(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) i = appendCharAt(out, s, i);
}

void appendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void pad(std::string& out, size_t used, size_t width) {
  // Width 8 with 5 used gives 5 blanks, and 10 used gives 2. The comparison keeps the unsigned
  // subtraction from wrapping.
  out.append(width > used ? width - used + 2 : 2, ' ');
}

void appendCell(std::string& out, std::string_view s, size_t width) {
  out += s;
  pad(out, s.size(), width);
}

void appendDouble(std::string& out, double v) {
  // Both special cases come first because to_chars would spell them "nan" and "inf".
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace control
