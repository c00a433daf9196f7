// The bad-IP queue: a bounded first-in first-out queue of BadIPMessage.
// Many producers (the detectors) and one consumer (the blocker); a producer
// waits while the queue is full, the consumer while it is empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace manager {

struct BadIPMessage {
  std::string IP;    // the offender's address
  std::string Rule;  // the catching rule's name, wrapped by quote
};

class BadIPQueue {
 public:
  explicit BadIPQueue(size_t capacity = 100) : capacity_(capacity) {}

  void put(BadIPMessage msg) {
    std::unique_lock<std::mutex> hold(mu_);
    notFull_.wait(hold, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(msg));
    notEmpty_.notify_one();
  }

  BadIPMessage take() {
    std::unique_lock<std::mutex> hold(mu_);
    notEmpty_.wait(hold, [&] { return !items_.empty(); });
    BadIPMessage msg = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return msg;
  }

  size_t size() const {
    std::lock_guard<std::mutex> hold(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<BadIPMessage> items_;
};

}  // namespace manager
