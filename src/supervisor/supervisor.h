// The table of a daemon's parts: each names its threads, what it alone
// holds and how it stops, and is started in table order and stopped in
// the reverse. Nothing here ends the process: a part that fails while it
// runs reports its Fatal text to Failures, and main decides.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/stop.h"

namespace supervisor {

struct Part {
  std::string name;
  std::string threads;  // the threads it runs
  std::string owns;     // what it alone holds
  std::string stops;    // how its threads are made to end
  // Gives the Fatal text of a start that failed.
  std::function<common::Status()> start;
  // Returns once its threads have ended; safe to call again.
  std::function<void()> stop;
};

class Parts {
 public:
  explicit Parts(std::vector<Part> table) : table_(std::move(table)) {}
  ~Parts() { stop(); }
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;

  // Starts the parts in order, up to the first that fails (its text is
  // given; the ones before it run until stop).
  common::Status start();
  // Stops the started parts, the last started first.
  void stop();

  const std::vector<Part>& table() const { return table_; }
  size_t started() const { return started_; }

 private:
  std::vector<Part> table_;
  size_t started_ = 0;
};

// The first failure of a running part. fd() turns readable once one is
// reported, for main's poll.
class Failures {
 public:
  void report(const std::string& fatal);  // any thread; later ones are dropped
  std::optional<std::string> first() const;
  int fd() const { return raised_.fd(); }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> first_;  // under mu_
  common::Stop raised_;
};

}  // namespace supervisor
