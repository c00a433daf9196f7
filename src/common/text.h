// Text in the forms the daemon's records carry.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The text with one double quote added before and after it: a rule's name
// as the reports, the database file and the counters key it ("\"ssh\"").
std::string quoted(std::string_view text);

// A URL as it may be shown: without the "user:password@" of its authority
// ("https://u:pw@host/x" gives "https://host/x"); other texts unchanged.
std::string withoutUserInfo(std::string_view url);

}  // namespace common
