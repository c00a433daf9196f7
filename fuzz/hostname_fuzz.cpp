// Host-name answers: any bytes as the DNS answer to a reverse lookup, as
// c-ares parses them into the hostent the daemon reads; the name picked
// must be one of the names given, and a database line holding it must load.
#include <ares.h>
#include <arpa/inet.h>

#include <cstring>

#include "common/lines.h"
#include "fuzz.h"
#include "manager/hostname.h"
#include "manager/ipdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  in_addr addr{};
  inet_pton(AF_INET, "192.0.2.7", &addr);
  hostent* host = nullptr;
  if (ares_parse_ptr_reply(data, static_cast<int>(size), &addr, sizeof addr, AF_INET, &host) !=
      ARES_SUCCESS) {
    fuzz::check(host == nullptr, "a failed parse left a hostent");
    return 0;
  }
  std::optional<std::string> name = manager::firstReverseName(host);
  if (name) {
    bool given = host->h_name && *name == host->h_name;
    for (char** a = host->h_aliases; !given && a && *a; ++a) given = *name == *a;
    fuzz::check(given, "the picked name is none of the answer's names");

    const manager::IPRecord rec = manager::makeRecord(
        "2024-05-01T13:45:10Z", "2024-05-01T13:45:10Z", 1, 1, true, "\"ssh\"", *name);
    const std::string line = manager::recordLine("192.0.2.7", rec);
    manager::Table table;
    fuzz::check(
        line.size() < common::kMaxLine && manager::loadLine(line, 1, table, fuzz::silent()).ok(),
        "a host name makes a database line that does not load");
  }
  ares_free_hostent(host);
  return 0;
}
