#include "myconfig/myconfig.h"

namespace myconfig {

Config New(const std::string&, const myloger::Loger& loger) {
  loger.Fatal("configuration loader not built yet");
}

std::string filetoregexp(const std::string&, const myloger::Loger&) { return ""; }

}  // namespace myconfig
