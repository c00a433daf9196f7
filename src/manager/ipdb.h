// The offender table and its database file.
//
// ipdb maps an address to its record and is guarded by locker: reads under
// a shared or exclusive hold, changes under an exclusive hold. savedb takes
// its own save lock first and then locker shared, so callers must not hold
// locker when they save.
//
// File format: one record per line, eight fields separated by ";":
// ipaddr;firstdt;lastdt;lastts;counter;blocked;rule;hostname
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "myloger/myloger.h"

namespace manager {

struct IPRecord {
  std::string ipaddr;    // the key
  std::string firstdt;   // first offence, RFC 3339 local time
  std::string lastdt;    // latest offence, RFC 3339 local time
  int64_t lastts = 0;    // latest offence, seconds since the epoch
  int64_t counter = 0;   // offences counted
  bool blocked = false;  // a REJECT rule is meant to be in the chain
  std::string rule;      // quoted rule name of the latest offence
  std::string hostname;  // "-" when none was found
};

using Table = std::unordered_map<std::string, IPRecord>;

extern Table ipdb;
extern std::shared_mutex locker;

// Reads the database file (creating it empty when missing). Fatal on a
// line that cannot be loaded; the three soft checks log Error and go on.
Table loaddb(const std::string& pathtocsv, const myloger::Loger& loger);

// Rewrites the whole file from ipdb. Call without holding locker.
// requestor ("Blocker", "Reseter") names the caller in the Debug line.
// The new content is written to a temporary file beside the old one and
// renamed over it, keeping the old file's permission bits; any failure is
// Fatal and leaves the previous file in place.
void savedb(std::string_view requestor, const std::string& pathtocsv,
            const myloger::Loger& loger);

// The database line of a record, without its line end. The format has no
// quoting, so in text fields ";" becomes "," and "\r"/"\n" a blank.
std::string recordLine(const IPRecord& rec);

// RFC 3339 date-time with whole seconds and the local zone offset ("Z" at UTC).
std::string rfc3339(int64_t unixSeconds);

// A number as the database file knows it: optional sign, decimal digits,
// signed 64-bit range; nothing else.
bool parseNumber(std::string_view text, int64_t* value);

}  // namespace manager
