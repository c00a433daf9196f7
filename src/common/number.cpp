#include "common/number.h"

#include <charconv>

namespace common {

bool parseNumber(std::string_view text, int64_t* value) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  // from_chars takes a leading "-" (so the minimum value parses) but no "+".
  std::string_view parsed = text[0] == '+' ? digits : text;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), v);
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return false;
  *value = v;
  return true;
}

}  // namespace common
