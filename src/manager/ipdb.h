// The offender table and its database file. The table belongs to the
// blocker thread (manager.h); nothing here locks.
//
// File format: one record per line, eight fields separated by ";":
// ipaddr;firstdt;lastdt;lastts;counter;blocked;rule;hostname
#pragma once

#include <cstdint>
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

// Reads the database file (creating it empty when missing). error holds
// the Fatal text for a file or line that cannot be loaded; the three soft
// checks log Error and go on.
struct LoadResult {
  Table table;
  std::string error;
};
LoadResult loadTable(const std::string& pathtocsv, const myloger::Loger& loger);

// Loads one database line (without its line end) into the table, a later
// line for the same address replacing the earlier one; n is its line
// number for the messages. Gives the Fatal text of a line that cannot be
// loaded; the soft checks log Error and go on.
std::string loadLine(std::string_view line, size_t n, Table& table, const myloger::Loger& loger);

// The longest text field written: with the five text fields at most this
// long a database line stays well below the loader's limit
// (common::kMaxLine), whatever the rule names, host names or a hand-edited
// file held. Longer texts are cut.
inline constexpr size_t kMaxField = 8192;

// Removes the temporary files that saves killed on the way left beside the
// database ("ipdb.csv.tmp-PID-N"; nothing else), with one Info line naming
// how many went. Only one daemon uses a configuration directory, so at its
// start every such file is stale. Gives the number removed.
size_t removeStaleTemps(const std::string& pathtocsv, const myloger::Loger& loger);

// Rewrites the whole file from the table and logs the Debug line naming
// requestor ("Blocker", "Reseter"). The new content is written to a
// temporary file beside the old one and renamed over it, keeping the old
// file's permission bits. Gives the Fatal text of a failure, which leaves
// the previous file in place; empty on success.
[[nodiscard]] std::string saveTable(const Table& table, std::string_view requestor,
                                    const std::string& pathtocsv, const myloger::Loger& loger);

// The database line of a record, without its line end. The format has no
// quoting, so in text fields ";" becomes "," and "\r"/"\n" a blank; a text
// field is cut at kMaxField bytes.
std::string recordLine(const IPRecord& rec);

// RFC 3339 date-time with whole seconds and the local zone offset ("Z" at UTC).
std::string rfc3339(int64_t unixSeconds);

}  // namespace manager
