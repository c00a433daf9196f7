/*
 * Loads a shared library for its first user and fills the caller's function table, then empties
 * the table and closes the library after the last, counting users under one mutex.
 */
#include "common/dynlib.h"

#include <dlfcn.h>

#include <string>

namespace common {

Status Library::acquire() {
  std::lock_guard<std::mutex> hold(mu_);
  if (users_ > 0) {
    ++users_;
    return Status::success();
  }
  const std::string what =
      std::string(soname_) + " cannot be loaded (install the Debian package " + package_ + "): ";
  void* lib = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(what + ::dlerror());
  std::vector<void*> found;
  for (const Symbol& s : symbols_) {
    found.push_back(::dlsym(lib, s.name));
    if (!found.back()) {
      ::dlclose(lib);
      return fail(what + "no function " + s.name);
    }
  }
  // Slots are written only once every symbol has been found, so a failed acquire leaves the table
  // as it was.
  for (size_t i = 0; i < symbols_.size(); ++i) *symbols_[i].slot = found[i];
  handle_ = lib;
  users_ = 1;
  return Status::success();
}

void Library::release() {
  std::lock_guard<std::mutex> hold(mu_);
  if (users_ == 0 || --users_ > 0) return;
  for (const Symbol& s : symbols_) *s.slot = nullptr;
  ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace common
