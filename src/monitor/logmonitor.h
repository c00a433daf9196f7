// Log-file monitor: follows one log file, counts the lines that match the
// rule per address in each pass, and queues every address that reaches
// TimesMax. Existing content is skipped; rotation is followed.
#pragma once

#include "manager/queue.h"
#include "myconfig/myconfig.h"
#include "myloger/myloger.h"

namespace monitor {

// The whole body of one monitor thread; never returns.
[[noreturn]] void StartLogMonitor(myconfig::LogfileRule rule, manager::BadIPQueue& manq,
                                  const myloger::Loger& loger);

}  // namespace monitor
