/*
 * Wraps text in double quotes; quotes already inside are not escaped.
 */
#include "common/text.h"

namespace common {

std::string quoted(std::string_view text) {
  std::string q;
  q.reserve(text.size() + 2);
  q += '"';
  q += text;
  q += '"';
  return q;
}

}  // namespace common
