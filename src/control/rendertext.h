// The text forms of the control socket's replies, for people: tables with
// aligned columns, times in RFC 3339 local time, every name made safe for
// a terminal (appendPrintable). render.h chooses between them and the JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/render.h"

namespace control {

std::string statusText(const StatusInfo& s);
std::string recordsText(const std::vector<RecordInfo>& records);
std::string recordText(const RecordInfo& r);
std::string outcomeText(std::string_view address, std::string_view outcome);

// A record's host name counts as none when empty or "-".
bool noHost(std::string_view hostname);
// When the block ends: "-" once it is lifted.
std::string blockEndText(const RecordInfo& r);

}  // namespace control
