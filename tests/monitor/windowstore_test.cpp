// The counts of the rules with findtime kept over a restart: through the
// detectors' stop and start on a real log file, and the store's file with
// hits that have left the window and rules that changed.
#include "monitor/windowstore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "monitor/detectors.h"
#include "support/support.h"

using namespace monitor;
using testsupport::appendFile;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

conf::LogfileRule authRule(const std::string& log, int64_t findTime) {
  conf::LogfileRule rule{"auth", log, "Failed", "", conf::kDefaultIPPattern, 5, 60, true};
  rule.FindTime = findTime;
  return rule;
}

// Waits (bounded) until done says so.
template <class Done>
bool waitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Starts the rules of cfg and waits until the log rule reads what is
// appended after its skip of the existing content.
void startReading(Detectors& d, const conf::Config& cfg, const std::string& log) {
  (void)d.apply(cfg, true);
  ASSERT_TRUE(waitFor([&] {
    appendFile(log, "noise\n");
    return d.health(cfg)[0]->linesRead.load() > 0;
  })) << readFile(log.substr(0, log.rfind('/')) + "/ulvo.log");
}

}  // namespace

TEST(WindowStore, CountsOfAFindtimeRuleOutliveARestart) {
  TempDir dir;
  logging::Logger logger;
  logging::openLog(logger, dir.file("ulvo.log"), 5);
  const std::string log = dir.file("auth.log");
  writeFile(log, "");
  conf::Config cfg;
  cfg.Common.DataFile = dir.file("ipdb.csv");
  cfg.LogMonitor = {authRule(log, 600)};
  common::ReportQueue queue;
  {
    Detectors d(queue, logger);
    startReading(d, cfg, log);
    appendFile(log,
               "Failed password from 10.0.0.9\nFailed password from 10.0.0.9\n"
               "Failed password from 10.0.0.9\nFailed password from 10.0.0.9\n");
    ASSERT_TRUE(waitFor([&] { return d.health(cfg)[0]->linesMatched.load() == 4; }));
    d.stop();
  }
  EXPECT_FALSE(queue.takeUntil(common::ReportQueue::Clock::now()));  // 4 of 5: none yet
  const std::string state = readFile(dir.file(kWindowStateFile));
  EXPECT_NE(state.find("\n10.0.0.9 "), std::string::npos) << state;
  EXPECT_NE(state.find(":4\n"), std::string::npos) << state;

  Detectors d(queue, logger);
  startReading(d, cfg, log);
  appendFile(log, "Failed password from 10.0.0.9\n");
  std::optional<common::Item> got =
      queue.takeUntil(common::ReportQueue::Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(got && got->report);
  EXPECT_EQ(got->report->ip, "10.0.0.9");
  EXPECT_EQ(got->report->rule, "auth");
  d.stop();
  // Queued, it counts afresh: nothing left to keep for it.
  EXPECT_EQ(readFile(dir.file(kWindowStateFile)).find("10.0.0.9"), std::string::npos);
}

TEST(WindowStore, OldHitsAreDroppedAndAChangedRuleStartsAfresh) {
  TempDir dir;
  logging::Logger logger;
  logging::openLog(logger, dir.file("ulvo.log"), 5);
  const int64_t now = time(nullptr);
  const conf::LogfileRule rule = authRule("/x.log", 600);
  const std::string id = windowIdentity("log:auth", rule);
  auto at = [now](int64_t age, int count) {
    return " " + std::to_string(now - age) + ":" + std::to_string(count);
  };
  const std::string path = dir.file(kWindowStateFile);
  writeFile(path, "# comment\nrule " + id + " 600\n10.0.0.1" + at(700, 3) + at(100, 2) +
                      "\n10.0.0.2" + at(600, 4) + "\n10.0.0.3" + at(-50, 1) +
                      "\n10.0.0.4 garbage\n");

  WindowStore store;
  store.load(path, now, logger);
  // The lines in the log, the garbage one as a Warn.
  EXPECT_NE(readFile(dir.file("ulvo.log")).find("1 lines not understood"), std::string::npos);
  SavedCounts kept = store.take(id, 600, now);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept["10.0.0.1"].size(), 1u);  // the hit 700 s old is out of the window

  // A clock set back makes no hit lie ahead: it counts as now.
  FindWindow window(600, 5);
  window.restore(kept, 1000, now);
  EXPECT_EQ(window.count("10.0.0.1"), 2);
  EXPECT_EQ(window.count("10.0.0.3"), 1);
  EXPECT_EQ(window.saved(1000, now)["10.0.0.3"][0].wall, now);
  // Restored hits leave the window when their time is over.
  window.restore({{"10.0.0.5", {{now - 599, 1}}}}, 1000, now);
  EXPECT_EQ(window.count("10.0.0.5"), 1);

  // Given back, written and read again: the same counts.
  store.put(id, 600, window.saved(1000, now));
  ASSERT_TRUE(store.save().ok());
  WindowStore again;
  again.load(path, now, logger);
  FindWindow back(600, 5);
  back.restore(again.take(id, 600, now), 50, now);
  EXPECT_EQ(back.count("10.0.0.1"), 2);
  EXPECT_EQ(back.count("10.0.0.5"), 1);

  // Each change of a pattern or of findtime is another identity.
  for (auto change : std::initializer_list<void (*)(conf::LogfileRule&)>{
           [](conf::LogfileRule& r) { r.FindTime = 601; },
           [](conf::LogfileRule& r) { r.Error = "Failed password"; },
           [](conf::LogfileRule& r) { r.Exclude = "ok"; },
           [](conf::LogfileRule& r) { r.IP = "from (\\S+)"; }}) {
    conf::LogfileRule other = rule;
    change(other);
    EXPECT_NE(windowIdentity("log:auth", other), id);
  }
  conf::LogfileRule moreTimes = rule;
  moreTimes.TimesMax = 9;  // not a change of the window
  EXPECT_EQ(windowIdentity("log:auth", moreTimes), id);
  EXPECT_NE(windowIdentity("log:auth#2", rule), id);
}
