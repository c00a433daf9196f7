#include "common/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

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

bool isLoopback(std::string_view ip) {
  // inet_pton reads up to the first NUL: a text holding one is no address.
  if (ip.size() > INET6_ADDRSTRLEN || ip.find('\0') != std::string_view::npos) return false;
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace common
