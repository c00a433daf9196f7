#include "manager/manager.h"

namespace manager {

int64_t getblocktime(int64_t counter) {
  if (counter == 1) return 3600;
  if (counter == 2) return 86400;
  return 604800;
}

void Start(BadIPQueue&, const myconfig::Config&, const myloger::Loger& loger, const Runtime&) {
  loger.Fatal("manager not built yet");
}

}  // namespace manager
