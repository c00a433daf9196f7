// Shared libraries loaded when the configuration needs them rather than at
// exec: a daemon that does not use the journal, nftables or the fleet does
// not carry their libraries. Each user keeps a table of the functions it
// calls (monitor/sdlib.h, firewall/nftlib.h, fleet/natslib.h).
#pragma once

#include <mutex>
#include <vector>

#include "common/result.h"

namespace common {

// One function of a library: its name and the table slot that receives it.
struct Symbol {
  const char* name;
  void** slot;
};

// The slot of a function pointer in a table.
template <class F>
void** slot(F& f) {
  return reinterpret_cast<void**>(&f);
}

// A library and its table, loaded while it has users.
class Library {
 public:
  Library(const char* soname, const char* package, std::vector<Symbol> symbols)
      : soname_(soname), package_(package), symbols_(std::move(symbols)) {}

  // The first user loads the library and fills every slot, or learns what
  // is missing: "libnftables.so.1 cannot be loaded (install the Debian
  // package libnftables1): ...". Only a success makes a user.
  Status acquire();
  // The last user unloads it, and the slots are empty again.
  void release();

 private:
  const char* soname_;
  const char* package_;
  std::vector<Symbol> symbols_;
  std::mutex mu_;
  void* handle_ = nullptr;
  int users_ = 0;
};

}  // namespace common
