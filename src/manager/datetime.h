// Date-time texts of the database kept as numbers. A text in the form that
// rfc3339() (ipdb.h) writes, "YYYY-MM-DDTHH:MM:SS" followed by "Z" or
// "+hh:mm"/"-hh:mm", is its instant and the zone offset it was written in;
// written back from those two it gives the same bytes, whatever the
// machine's zone is now. Plain arithmetic: no libc time function, no zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace manager {

struct DateTime {
  int64_t seconds = 0;  // since the epoch
  int16_t offset = 0;   // minutes east of UTC the text was written in
};

// The instant and offset of a text in exactly the canonical form (a real
// calendar date, hours 00-23, seconds 00-59, "Z" for a zero offset);
// nullopt for any other text.
std::optional<DateTime> parseDateTime(std::string_view text);

// Appends the canonical text of an instant in a zone offset (at most 99:59
// either way; a year outside 0000-9999 is not written in that form).
void appendDateTime(std::string& out, DateTime dt);

}  // namespace manager
