// The JSON forms of the control socket's replies, for scripts, written by
// the one JsonWriter (protocol/json.h): times as seconds since the epoch,
// null where there is none. Each body ends with a line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "control/render.h"

namespace control {

std::string statusJson(const StatusInfo& s);
// One record a line, so a long list reads a line at a time.
std::string recordsJson(const std::vector<RecordInfo>& records);
std::string recordJson(const RecordInfo& r);
std::string outcomeJson(std::string_view address, std::string_view outcome);

}  // namespace control
