// Giving back the pages only start-up needed. Once started, the daemon
// runs a small part of its code: the configuration's parser, the pattern
// compiler and the firewall's set-up would otherwise stay in its resident
// set, though they run again only on a reload.
#pragma once

namespace common {

// Unmaps from this process the pages of every loaded object's read-only
// segments (code and constants: clean pages of their files, read again
// from the page cache by their next use) and gives the heap's free pages
// back to the system. Safe while other threads run.
void dropStartupPages();

// Gives the heap's free pages back to the system (malloc_trim): after a
// burst of work, what it freed in the middle of the heap stays resident
// otherwise.
void giveBackFreeHeap();

}  // namespace common
