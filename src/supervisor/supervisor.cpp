/*
 * Parts keeps started_ as the count of table entries that run, so stop() walks back over just
 * those and does nothing when called again.
 */
#include "supervisor/supervisor.h"

namespace supervisor {

common::Status Parts::start() {
  while (started_ < table_.size()) {
    const Part& part = table_[started_];
    common::Status started = part.start ? part.start() : common::Status::success();
    if (!started.ok()) {
      // A part that failed half-way may hold threads too.
      if (part.stop) part.stop();
      return started;
    }
    ++started_;
  }
  return common::Status::success();
}

void Parts::stop() {
  while (started_ > 0) {
    const Part& part = table_[--started_];
    if (part.stop) part.stop();
  }
}

void Failures::report(const std::string& fatal) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (first_) return;
    first_ = fatal;
  }
  // Raised after first_ is set, so whoever wakes on fd() finds the text there.
  raised_.request();
}

std::optional<std::string> Failures::first() const {
  std::lock_guard<std::mutex> hold(mu_);
  return first_;
}

}  // namespace supervisor
