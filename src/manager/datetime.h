// Date-time texts of the database: rfc3339() writes the time of an offence
// in the local zone; a text in the form it writes, "YYYY-MM-DDTHH:MM:SS" followed by "Z" or
// "+hh:mm"/"-hh:mm", is its instant and the zone offset it was written in;
// written back from those two it gives the same bytes, whatever the
// machine's zone is now. Parsing and writing those texts is calendar
// arithmetic alone: no libc time function, no zone.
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

// RFC 3339 date-time with whole seconds and the local zone offset ("Z" at UTC).
std::string rfc3339(int64_t unixSeconds);

}  // namespace manager
