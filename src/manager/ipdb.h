// The database file of the offender table (table.h): loading and
// saving ipdb.csv.
//
// File format: one record per line, eight fields separated by ";":
// ipaddr;firstdt;lastdt;lastts;counter;blocked;rule;hostname
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "logging/logging.h"
#include "manager/table.h"

namespace manager {

// Reads the database file (creating it empty when missing), or gives the
// Fatal text for a file or line that cannot be loaded; the three soft
// checks log Error and go on.
common::Result<Table> loadTable(const std::string& pathtocsv, const logging::Logger& logger);

// Loads one database line (without its line end) into the table, a later
// line for the same address replacing the earlier one; n is its line
// number for the messages. Gives the Fatal text of a line that cannot be
// loaded; the soft checks log Error and go on.
common::Status loadLine(std::string_view line, size_t n, Table& table,
                        const logging::Logger& logger);

// Removes the temporary files that saves killed on the way left beside the
// database ("ipdb.csv.tmp-PID-N"; nothing else), with one Info line naming
// how many went. Only one daemon uses a configuration directory, so at its
// start every such file is stale. Gives the number removed.
size_t removeStaleTemps(const std::string& pathtocsv, const logging::Logger& logger);

// Rewrites the whole file from the table and logs the Debug line naming
// requestor ("Blocker", "Reseter"). The new content is written to a
// temporary file beside the old one and renamed over it, keeping the old
// file's permission bits. Gives the Fatal text of a failure, which leaves
// the previous file in place.
common::Status saveTable(const Table& table, std::string_view requestor,
                         const std::string& pathtocsv, const logging::Logger& logger);

// The database line of the record of address ip, without its line end. The format has no
// quoting, so text fields are written as appendField writes them.
std::string recordLine(std::string_view ip, const IPRecord& rec);

}  // namespace manager
