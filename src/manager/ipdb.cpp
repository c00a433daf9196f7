#include "manager/ipdb.h"

namespace manager {

Table ipdb;
std::shared_mutex locker;

}  // namespace manager
