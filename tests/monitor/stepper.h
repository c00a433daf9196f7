// Runs a log rule's monitor (followLog) in a thread of its own that holds
// in each pause until the test lets it go on, so a test can change the
// watched file or journal between passes. Time is the test's too: each
// pause moves the monitor's clock on by the seconds it asked for.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/stop.h"
#include "monitor/logmonitor.h"

namespace testsupport {

struct Stepper {
  std::mutex mu;
  std::condition_variable cv;
  int paused = 0, released = 0;
  std::vector<int64_t> seconds;
  std::atomic<int64_t> now{1'000'000};  // the monitor's clock

  bool pause(int64_t s) {
    std::unique_lock<std::mutex> hold(mu);
    seconds.push_back(s);
    if (s > 0) now += s;
    ++paused;
    cv.notify_all();
    cv.wait(hold, [&] { return released >= paused; });
    return true;
  }
  // Waits until the monitor has entered its n-th pause.
  bool waitPaused(int n) {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, std::chrono::seconds(10), [&] { return paused >= n; });
  }
  // Ends the current pause and waits for the next one.
  bool step() {
    int n;
    {
      std::lock_guard<std::mutex> hold(mu);
      ++released;
      n = paused + 1;
      cv.notify_all();
    }
    return waitPaused(n);
  }
};

// The monitor of one rule, logging to logfile at the given level. Never
// freed: its thread never ends.
struct RuleMonitor {
  Stepper* stepper = new Stepper;
  common::ReportQueue* queue = new common::ReportQueue;
  logging::Logger* logger = new logging::Logger;
  monitor::RuleHealth* health = new monitor::RuleHealth;
  std::string logfile;

  RuleMonitor(const std::string& logfile, const conf::LogfileRule& rule, int level = 4)
      : logfile(logfile) {
    logging::openLog(*logger, logfile, level);
    std::thread([rule, this] {
      Stepper* s = stepper;
      monitor::followLog(
          rule, *queue, *logger, [s](int64_t sec, int) { return s->pause(sec); },
          [s] { return s->now.load(); }, health);
    }).detach();
  }
  // The addresses queued so far, sorted; every report must name the rule
  // and where it comes from.
  std::vector<std::string> takeAll(const std::string& rule,
                                   common::Origin origin = common::Origin::logfile) {
    std::vector<std::string> ips;
    while (queue->size() > 0) {
      common::Report m = queue->take();
      if (m.rule != rule) ips.push_back("wrong rule " + m.rule);
      if (m.origin != origin) ips.push_back("wrong origin");
      ips.push_back(m.ip);
    }
    std::sort(ips.begin(), ips.end());
    return ips;
  }
  std::vector<std::string> takeAll() { return takeAll("auth"); }
};

// A rule's monitor as the daemon runs it (runLogMonitor: real pauses, the
// steady clock). Never freed: its thread never ends.
struct LiveMonitor {
  common::ReportQueue* queue = new common::ReportQueue;
  logging::Logger* logger = new logging::Logger;
  common::Stop* stop = new common::Stop;  // never requested
  std::string logfile;

  LiveMonitor(const std::string& logfile, const conf::LogfileRule& rule, int level = 4)
      : logfile(logfile) {
    logging::openLog(*logger, logfile, level);
    // The thread holds the monitor, so it stays reachable while it runs.
    std::thread([this, rule] {
      monitor::runLogMonitor(rule, *queue, *logger, *stop, nullptr);
    }).detach();
  }
  // The address of the next report, waiting generously for it; empty when
  // none came.
  std::string next(int seconds = 30) {
    auto item = queue->takeUntil(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
    return item && item->report ? item->report->ip : "";
  }
  // Offends as the probe address until the monitor reports it: from then
  // on it reads what is written. append(ip) writes the lines that make ip
  // an offender.
  bool follows(const std::function<void(const std::string& ip)>& append,
               const std::string& probe = "10.9.9.9") {
    for (int i = 0; i < 60; ++i) {
      append(probe);
      if (next(1) == probe) {
        while (queue->tryTakeReport()) {
        }
        return true;
      }
    }
    return false;
  }
};

// A rule's monitor with real pauses and the steady clock that counts the
// pauses it has begun, so that a test knows it has read since a change: a
// pause begun after the change. Stopped and joined when it goes.
struct PauseCountingMonitor {
  common::ReportQueue queue;
  logging::Logger logger;
  common::Stop stop;
  std::mutex mu;
  std::condition_variable cv;
  int pauses = 0;
  std::thread thread;

  PauseCountingMonitor(const std::string& logfile, const conf::LogfileRule& rule) {
    logging::openLog(logger, logfile, 4);
    thread = std::thread([this, rule] {
      monitor::followLog(
          rule, queue, logger,
          [this](int64_t seconds, int wake) {
            {
              std::lock_guard<std::mutex> hold(mu);
              ++pauses;
            }
            cv.notify_all();
            pollfd p[2] = {{stop.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
            ::poll(p, wake < 0 ? 1 : 2, static_cast<int>(std::max<int64_t>(seconds, 0) * 1000));
            return !stop.requested();
          },
          [] {
            return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
          });
    });
  }
  ~PauseCountingMonitor() {
    stop.request();
    thread.join();
  }
  int begun() {
    std::lock_guard<std::mutex> hold(mu);
    return pauses;
  }
  // Waits until a pause after the n-th has begun.
  bool pausedAfter(int n) {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, std::chrono::seconds(20), [&] { return pauses > n; });
  }
  // The address of the next report; empty when none came within seconds.
  std::string next(int seconds = 20) {
    auto item = queue.takeUntil(std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
    return item && item->report ? item->report->ip : "";
  }
};

}  // namespace testsupport
