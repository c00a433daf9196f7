#include "manager/hostname.h"

namespace manager {

HostName gethostname(const std::string&, const Resolver&) { return HostName{}; }

}  // namespace manager
