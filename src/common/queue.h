// The report queue: detectors put the offenders they find, the blocker
// takes them. Bounded: a detector waits while the queue is full, so a
// flood slows the detectors rather than growing memory. Beside the reports
// it carries tasks for the blocker thread (requests of other threads that
// must run where the offender table lives); a task goes before any report,
// and a report of this host's own detectors before any of the fleet's, so
// that a storm of other hosts' offences never holds up a local block.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace common {

// What the blocker made of a report.
// watched: a rule that only watches would have blocked it.
enum class Outcome { blocked, alreadyBlocked, trusted, dropped, watched };

// Where a report comes from. The blocker publishes to the fleet only what
// did not come from it.
enum class Origin { honeypot, logfile, journal, control, fleet };

struct Report {
  std::string ip;    // the offender's address as the detector saw it
  std::string rule;  // the catching rule's bare name
  Origin origin = Origin::honeypot;
  std::string node{};  // fleet: the node that caught the offender
  // fleet: lift that node's block of ip rather than report it (an unban)
  bool unban = false;
  // ulvoctl ban DURATION: the block's length in seconds (common::kForever:
  // permanent) instead of the rule's schedule; 0: the schedule.
  int64_t duration = 0;
  // Told on the blocker thread once the report is decided (ulvoctl ban
  // --wait); the detectors leave it empty.
  std::function<void(Outcome)> handled = nullptr;
};

using Task = std::function<void()>;

// What take gives: a task, or else a report.
struct Item {
  Task task;
  std::optional<Report> report;
};

class ReportQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReportQueue(size_t capacity = 100) : capacity_(capacity) {}
  ~ReportQueue() {
    if (taskFd_ >= 0) close(taskFd_);
    if (reportFd_ >= 0) close(reportFd_);
  }
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  // Waits while the queue is full.
  void put(Report report) {
    std::unique_lock<std::mutex> hold(mu_);
    notFull_.wait(hold, [&] { return reports_.size() < capacity_; });
    push(std::move(report));
  }

  // Puts only while more than `reserve` places are free, so a source that
  // uses it (the fleet) never takes the last places from the detectors.
  bool tryPut(Report report, size_t reserve) {
    return putUntil(std::move(report), reserve, Clock::time_point::min());
  }

  // The same, waiting until the deadline for more than `reserve` places to
  // be free; false when they were not.
  bool putUntil(Report report, size_t reserve, Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mu_);
    if (!notFull_.wait_until(hold, deadline, [&] { return reports_.size() + reserve < capacity_; }))
      return false;
    push(std::move(report));
    return true;
  }

  // Puts the report now when a place is free; else it waits aside, ahead
  // of the callers of put, and takes the next place that frees. queued is
  // told once the report is on the queue (at once, or on the thread that
  // took a report, holding the queue: it must be quick and leave the queue
  // alone). Gives 0 when the report was put at once, else a ticket for
  // withdraw. Never waits, so a thread with other work (the control
  // socket) can hand over a report.
  uint64_t putWhenFree(Report report, std::function<void()> queued) {
    std::lock_guard<std::mutex> hold(mu_);
    if (reports_.size() < capacity_) {
      push(std::move(report));
      queued();
      return 0;
    }
    aside_.push_back(Aside{++lastTicket_, std::move(report), std::move(queued)});
    return lastTicket_;
  }

  // Takes back a report that still waits aside; false when it has been
  // put on the queue meanwhile (its queued has then been told).
  bool withdraw(uint64_t ticket) {
    std::lock_guard<std::mutex> hold(mu_);
    for (auto it = aside_.begin(); it != aside_.end(); ++it)
      if (it->ticket == ticket) {
        aside_.erase(it);
        return true;
      }
    return false;
  }

  void post(Task task) {
    std::lock_guard<std::mutex> hold(mu_);
    tasks_.push_back(std::move(task));
    if (taskFd_ >= 0) signalTask();
    notEmpty_.notify_one();
  }

  // An eventfd that is readable while a task waits, for a thread that
  // waits on descriptors of its own (the blocker, while host-name look-ups
  // run) and runs the tasks meanwhile with tryTakeTask.
  int taskSignal() {
    std::lock_guard<std::mutex> hold(mu_);
    if (taskFd_ < 0) {
      taskFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (!tasks_.empty()) signalTask();
    }
    return taskFd_;
  }

  // The same for reports: readable while a report waits, for the blocker
  // taking reports while host-name look-ups run. Cleared by tryTakeReport
  // when it finds none.
  int reportSignal() {
    std::lock_guard<std::mutex> hold(mu_);
    if (reportFd_ < 0) {
      reportFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (!reports_.empty()) signalReport();
    }
    return reportFd_;
  }

  // The next task when one waits, without waiting for one.
  std::optional<Task> tryTakeTask() {
    std::lock_guard<std::mutex> hold(mu_);
    if (tasks_.empty()) {
      clearTaskSignal();
      return std::nullopt;
    }
    std::optional<Task> task(std::move(tasks_.front()));
    tasks_.pop_front();
    return task;
  }

  // The next task or report; nullopt once the deadline has passed.
  std::optional<Item> takeUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mu_);
    if (!notEmpty_.wait_until(hold, deadline, [&] { return !tasks_.empty() || !reports_.empty(); }))
      return std::nullopt;
    Item item;
    if (!tasks_.empty()) {
      item.task = std::move(tasks_.front());
      tasks_.pop_front();
      return item;
    }
    item.report.emplace(reports_.popFront());
    placeFreed();
    return item;
  }

  // A report that is waiting now, without waiting for one; tasks are not
  // looked at.
  std::optional<Report> tryTakeReport() {
    std::lock_guard<std::mutex> hold(mu_);
    if (reports_.empty()) {
      clearReportSignal();
      return std::nullopt;
    }
    std::optional<Report> report(reports_.popFront());
    placeFreed();
    return report;
  }

  // The next report, waiting as long as it takes; tasks are not looked at.
  Report take() {
    std::unique_lock<std::mutex> hold(mu_);
    notEmpty_.wait(hold, [&] { return !reports_.empty(); });
    Report report = reports_.popFront();
    placeFreed();
    return report;
  }

  size_t size() const {
    std::lock_guard<std::mutex> hold(mu_);
    return reports_.size();
  }
  // The most reports that were ever waiting at once.
  size_t highWater() const {
    std::lock_guard<std::mutex> hold(mu_);
    return highWater_;
  }
  size_t capacity() const { return capacity_; }

 private:
  struct Aside {
    uint64_t ticket;
    Report report;
    std::function<void()> queued;
  };

  // A report taken: the place goes to a report waiting aside, else to a
  // caller of put.
  void placeFreed() {
    if (aside_.empty()) {
      notFull_.notify_all();
      return;
    }
    Aside next = std::move(aside_.front());
    aside_.pop_front();
    push(std::move(next.report));
    next.queued();
  }

  void signalTask() {
    uint64_t one = 1;
    ssize_t ignored = write(taskFd_, &one, sizeof one);
    (void)ignored;
  }
  void clearTaskSignal() {
    uint64_t count;
    if (taskFd_ >= 0) {
      ssize_t ignored = read(taskFd_, &count, sizeof count);
      (void)ignored;
    }
  }

  // Written once until tryTakeReport finds the queue empty, not per report.
  void signalReport() {
    if (reportSignaled_) return;
    uint64_t one = 1;
    ssize_t ignored = write(reportFd_, &one, sizeof one);
    (void)ignored;
    reportSignaled_ = true;
  }
  void clearReportSignal() {
    if (!reportSignaled_) return;
    uint64_t count;
    ssize_t ignored = read(reportFd_, &count, sizeof count);
    (void)ignored;
    reportSignaled_ = false;
  }

  void push(Report report) {
    reports_.push_back(std::move(report));
    if (reportFd_ >= 0) signalReport();
    if (reports_.size() > highWater_) highWater_ = reports_.size();
    notEmpty_.notify_one();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  // Waiters on notFull_ want different room (put: one place, putUntil: more
  // than its reserve), so every take wakes them all: one wake-up spent on a
  // waiter that still finds too little would leave a detector asleep.
  std::condition_variable notFull_, notEmpty_;
  // The reports waiting, in two lanes: the host's own, then the fleet's.
  struct Lanes {
    std::deque<Report> local, fleet;
    size_t size() const { return local.size() + fleet.size(); }
    bool empty() const { return local.empty() && fleet.empty(); }
    void push_back(Report r) {
      (r.origin == Origin::fleet ? fleet : local).push_back(std::move(r));
    }
    Report popFront() {
      std::deque<Report>& lane = local.empty() ? fleet : local;
      Report r = std::move(lane.front());
      lane.pop_front();
      return r;
    }
  };
  Lanes reports_;
  std::deque<Task> tasks_;
  std::deque<Aside> aside_;
  uint64_t lastTicket_ = 0;
  int taskFd_ = -1;    // taskSignal's, made on first use
  int reportFd_ = -1;  // reportSignal's, likewise
  bool reportSignaled_ = false;
  size_t highWater_ = 0;
};

}  // namespace common
