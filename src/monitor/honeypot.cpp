#include "monitor/honeypot.h"

namespace monitor {

void StartHoneypot(myconfig::HoneypotRule, manager::BadIPQueue&, const myloger::Loger& loger) {
  loger.Fatal("honeypot not built yet");
}

}  // namespace monitor
