// Honeypot listener: every peer that connects to the rule's address is an
// offender. Logs and queues the peer, then closes the connection without
// reading or writing a byte.
#pragma once

#include "manager/queue.h"
#include "myconfig/myconfig.h"
#include "myloger/myloger.h"

namespace monitor {

// The whole body of one honeypot thread; never returns.
[[noreturn]] void StartHoneypot(myconfig::HoneypotRule rule, manager::BadIPQueue& ipq,
                                const myloger::Loger& loger);

}  // namespace monitor
