#include "common/address.h"

namespace common {

bool isPlainIPv4(std::string_view ip) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int value = 0;
    while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9' && i - start < 3) {
      value = value * 10 + (ip[i] - '0');
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || value > 255) return false;
    if (len > 1 && ip[start] == '0') return false;
    ++parts;
    if (parts == 4) return i == ip.size();
    if (i >= ip.size() || ip[i] != '.') return false;
    ++i;
  }
}

}  // namespace common
