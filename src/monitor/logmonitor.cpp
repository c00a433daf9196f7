#include "monitor/logmonitor.h"

namespace monitor {

void StartLogMonitor(myconfig::LogfileRule, manager::BadIPQueue&, const myloger::Loger& loger) {
  loger.Fatal("log monitor not built yet");
}

}  // namespace monitor
