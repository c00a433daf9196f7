// Journal matches of a log rule, as journalctl takes them: "FIELD=value"
// terms separated by blanks, "+" between alternatives. An entry is selected
// when all terms of one alternative hold, where terms naming the same field
// are alternatives of each other. Parsed here, apart from the reader, so
// that the configuration checks them at load without sd-journal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace common {

// The terms of each alternative, in order.
using JournalMatches = std::vector<std::vector<std::string>>;

// Parses the text of a rule's matches, or gives why it cannot.
Result<JournalMatches> parseJournalMatches(std::string_view text);

// The source as log lines name it: "journal _SYSTEMD_UNIT=ssh.service",
// followed by " in DIR" for a journal directory of its own.
std::string journalDescription(const JournalMatches& matches, const std::string& directory);

}  // namespace common
