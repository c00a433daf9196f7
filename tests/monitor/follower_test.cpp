#include "monitor/follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using monitor::FollowState;
using testsupport::appendFile;
using testsupport::TempDir;
using testsupport::writeFile;
using Lines = std::vector<std::string>;

std::string stateText(FollowState s) { return std::string(monitor::stateName(s)); }

// What happens to the path once the file is open, and how the file there
// then stands to the open one.
TEST(FileState, EachWayAFileIsLeft) {
  struct Case {
    const char* name;
    int64_t lastsize;
    std::function<void(const TempDir&)> change;
    FollowState state;
  };
  const Case cases[] = {
      {"grown", 4, [](const TempDir&) {}, FollowState::following},
      {"same size", 5, [](const TempDir&) {}, FollowState::following},
      {"smaller than when last read", 6, [](const TempDir&) {}, FollowState::truncated},
      {"removed", 0, [](const TempDir& d) { unlink(d.file("log").c_str()); }, FollowState::gone},
      {"renamed away", 0,
       [](const TempDir& d) { rename(d.file("log").c_str(), d.file("log.1").c_str()); },
       FollowState::gone},
      {"renamed away, another file in its place", 5,
       [](const TempDir& d) {
         rename(d.file("log").c_str(), d.file("log.1").c_str());
         writeFile(d.file("log"), "");
       },
       FollowState::rotated},
      {"renamed over by a larger file", 5,
       [](const TempDir& d) {
         writeFile(d.file("new"), "1234567890");
         rename(d.file("new").c_str(), d.file("log").c_str());
       },
       FollowState::replaced},
      {"removed and made again", 5,
       [](const TempDir& d) {
         unlink(d.file("log").c_str());
         writeFile(d.file("log"), "1234567890");
       },
       FollowState::replaced},
      {"renamed away, a FIFO in its place", 0,
       [](const TempDir& d) {
         rename(d.file("log").c_str(), d.file("log.1").c_str());
         mkfifo(d.file("log").c_str(), 0600);
       },
       FollowState::gone},
      {"a directory in its place", 0,
       [](const TempDir& d) {
         unlink(d.file("log").c_str());
         mkdir(d.file("log").c_str(), 0700);
       },
       FollowState::gone},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir.file("log"), "12345");
    int fd = monitor::openLogfile(dir.file("log"));
    ASSERT_GE(fd, 0) << c.name;
    c.change(dir);
    EXPECT_EQ(stateText(monitor::fileState(fd, c.lastsize, dir.file("log"))), stateText(c.state))
        << c.name;
    EXPECT_EQ(monitor::isNewLogfile(fd, c.lastsize, dir.file("log")),
              c.state != FollowState::following)
        << c.name;
    close(fd);
  }

  // Through a symbolic link: the same target is the same file; a link
  // pointed at another (larger) one leaves the first one its name.
  TempDir dir;
  writeFile(dir.file("a"), "12345");
  writeFile(dir.file("b"), "1234567890");
  ASSERT_EQ(symlink("a", dir.file("log").c_str()), 0);
  int fd = monitor::openLogfile(dir.file("log"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(monitor::fileState(fd, 5, dir.file("log")), FollowState::following);
  ASSERT_EQ(symlink("b", dir.file("link").c_str()), 0);
  ASSERT_EQ(rename(dir.file("link").c_str(), dir.file("log").c_str()), 0);
  EXPECT_EQ(monitor::fileState(fd, 5, dir.file("log")), FollowState::rotated);
  close(fd);
}

// Nothing but a regular file is opened, and nothing waits: not even a
// FIFO without a writer.
TEST(OpenLogfile, OnlyRegularFiles) {
  TempDir dir;
  writeFile(dir.file("file"), "x");
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink("file", dir.file("link").c_str()), 0);
  int fd = monitor::openLogfile(dir.file("file"));
  EXPECT_GE(fd, 0);
  close(fd);
  fd = monitor::openLogfile(dir.file("link"));
  EXPECT_GE(fd, 0);
  close(fd);
  for (const char* name : {"fifo", "dir", "missing"})
    EXPECT_EQ(monitor::openLogfile(dir.file(name)), -1) << name;
  EXPECT_EQ(monitor::openLogfile("/dev/zero"), -1);
}

// A follower stepped by the test on the test's clock: each step's pause
// moves the clock on unless the test sets it; every line read is kept.
struct Stepped {
  const TempDir& dir;
  std::string log = dir.file("auth.log");
  logging::Logger logger;
  int64_t clock = 1000;
  Lines lines;
  std::unique_ptr<monitor::FileFollower> follower;

  Stepped(const TempDir& dir, bool follows, monitor::WatchOpener openWatch = nullptr) : dir(dir) {
    logging::openLog(logger, dir.file("ulvo.log"), 4);
    follower = std::make_unique<monitor::FileFollower>(
        log, monitor::FollowOptions{"\"auth\"", follows, 5, std::move(openWatch)}, logger,
        [this] { return clock; });
  }
  // One step; gives the pause it asked for.
  int64_t step() {
    return follower->step([this](monitor::LineSource& source) {
      std::string_view line;
      while (source.next(line)) lines.emplace_back(line);
    });
  }
  Lines take() { return std::exchange(lines, {}); }
  Lines logged() const {
    return testsupport::unstampLines(testsupport::readFile(dir.file("ulvo.log")));
  }
};

using Change = std::function<void(const std::string& log)>;

// A way a followed file is left, once a1 was read from it.
struct LeaveCase {
  const char* name;
  Change change;
  FollowState left;
  Change then;  // once the follower has found the change; null: nothing
  Lines read;   // from the change on
};

std::vector<LeaveCase> leaveCases() {
  const auto renameAway = [](const std::string& log) { rename(log.c_str(), (log + ".1").c_str()); };
  const Change fileB = [](const std::string& log) {
    unlink(log.c_str());
    writeFile(log, "b1\n");
  };
  return {
      {"renamed away, another file in its place",
       [=](const std::string& log) {
         appendFile(log, "a2\n");
         renameAway(log);
         writeFile(log, "b1\n");
       },
       FollowState::rotated,
       nullptr,
       {"a2", "b1"}},
      {"renamed away, the next file comes later",
       [=](const std::string& log) {
         appendFile(log, "a2\n");
         renameAway(log);
       },
       FollowState::gone,
       fileB,
       {"a2", "b1"}},
      {"cut in place and written again",
       [](const std::string& log) { writeFile(log, "b1\n"); },
       FollowState::truncated,
       nullptr,
       {"b1"}},
      {"a file renamed over it",
       [](const std::string& log) {
         appendFile(log, "a2\n");
         writeFile(log + ".new", "b1\n");
         rename((log + ".new").c_str(), log.c_str());
       },
       FollowState::replaced,
       nullptr,
       {"a2", "b1"}},
      {"removed and made again",
       [=](const std::string& log) {
         appendFile(log, "a2\n");
         fileB(log);
       },
       FollowState::replaced,
       nullptr,
       {"a2", "b1"}},
      {"removed, back later",
       [](const std::string& log) {
         appendFile(log, "a2\n");
         unlink(log.c_str());
       },
       FollowState::gone,
       fileB,
       {"a2", "b1"}},
      {"renamed away, a FIFO in its place, then a file",
       [=](const std::string& log) {
         appendFile(log, "a2\n");
         renameAway(log);
         mkfifo(log.c_str(), 0600);
       },
       FollowState::gone,
       fileB,
       {"a2", "b1"}},
  };
}

// Every way a followed file is left, followed as a rule with findtime does
// and as a rule that reads per interval: what was written to the old file
// before it was left is read, then the new file from its start, and no
// line twice.
TEST(FileFollower, EachWayAFileIsLeftReadsEveryLineOnce) {
  for (bool follows : {true, false}) {
    for (const LeaveCase& c : leaveCases()) {
      SCOPED_TRACE(std::string(c.name) + (follows ? ", following" : ", per interval"));
      TempDir dir;
      Stepped s(dir, follows);
      writeFile(s.log, "old\n");
      s.step();
      EXPECT_EQ(s.follower->state(), FollowState::following);
      EXPECT_EQ(s.take(), Lines{});  // existing content skipped
      appendFile(s.log, "a1\n");
      s.clock += s.step();
      EXPECT_EQ(s.take(), Lines{"a1"});

      c.change(s.log);
      s.clock += s.step();
      EXPECT_EQ(stateText(s.follower->left()), stateText(c.left));
      if (c.then) {
        EXPECT_EQ(s.follower->state(), FollowState::opening);
        c.then(s.log);
      }
      for (int i = 0; i < 3; ++i) s.clock += s.step();
      EXPECT_EQ(s.follower->state(), FollowState::following);
      EXPECT_EQ(s.take(), c.read);
      const std::string open = "INFO |Open logfile " + s.log;
      EXPECT_EQ(s.logged(), (Lines{open, "INFO |Close logfile " + s.log, open}));
    }
  }
}

// Cut and written again while the lines of a read were being counted: the
// next step still finds the file smaller than what was read of it.
TEST(FileFollower, CutWhileItsLinesAreCountedIsStillFound) {
  for (bool follows : {true, false}) {
    SCOPED_TRACE(follows ? "following" : "per interval");
    TempDir dir;
    Stepped s(dir, follows);
    writeFile(s.log, "");
    s.step();
    appendFile(s.log, "a1 a long line, longer than the one written after the cut\n");
    bool cut = false;
    s.follower->step([&](monitor::LineSource& lines) {
      std::string_view line;
      while (lines.next(line)) s.lines.emplace_back(line);
      if (!cut) writeFile(s.log, "b1\n");
      cut = true;
    });
    s.clock += 5;
    for (int i = 0; i < 2; ++i) s.clock += s.step();
    EXPECT_EQ(stateText(s.follower->left()), stateText(FollowState::truncated));
    EXPECT_EQ(s.take(), (Lines{"a1 a long line, longer than the one written after the cut", "b1"}));
  }
}

// A last line without its end, as a follower woken at once by a write
// finds it when the writer has not finished: held until the file has
// stayed unchanged for the interval (5 s), however often the follower is
// woken before. Each step is a wake at the time given.
TEST(FileFollower, LastLineWithoutItsEndWaitsTheIntervalUnchanged) {
  struct Step {
    int64_t at;          // seconds after the first
    std::string append;  // written before the step
    Lines read;
    int64_t pause;  // the pause asked for
  };
  struct Case {
    const char* name;
    bool follows;
    std::vector<Step> steps;
  };
  const std::string piece = "Failed password from 10.40.0.7";
  const Case cases[] = {
      {"finished within the interval: read whole",
       true,
       {{0, piece, {}, 5},
        {0, "", {}, 5},  // woken by something else
        {3, "", {}, 3},
        {5, "7 port 22\n", {piece + "7 port 22"}, 5}}},
      {"never finished: a line once unchanged for the interval",
       true,
       {{0, piece, {}, 5}, {5, "", {}, 1}, {6, "", {piece}, 5}, {7, "", {}, 5}}},
      {"grown but unfinished: the interval begins again",
       true,
       {{0, "Failed from 10.4", {}, 5},
        {4, "0.40.7", {}, 5},
        {6, "", {}, 4},
        {9, "", {}, 1},
        {10, "", {"Failed from 10.40.40.7"}, 5}}},
      {"whole lines before it are read at once",
       true,
       {{0, "a\nb\nc", {"a", "b"}, 5}, {1, "d\n", {"cd"}, 5}}},
      {"per interval: read as it is, as every pass does", false, {{0, piece, {piece}, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Stepped s(dir, c.follows);
    writeFile(s.log, "");
    s.step();
    const int64_t start = s.clock;
    for (const Step& st : c.steps) {
      SCOPED_TRACE("at " + std::to_string(st.at));
      s.clock = start + st.at;
      if (!st.append.empty()) appendFile(s.log, st.append);
      EXPECT_EQ(s.step(), st.pause);
      EXPECT_EQ(s.take(), st.read);
    }
  }
}

// A follower that cannot have an inotify instance says so, reads once
// every interval, and still holds an unfinished last line; one that does
// not follow never asks for an instance.
TEST(FileFollower, WithoutInotifySaysSoAndReadsPerInterval) {
  TempDir dir;
  int asked = 0;
  Stepped s(dir, true, [&asked] {
    ++asked;
    errno = EMFILE;
    return -1;
  });
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(s.follower->watching());
  EXPECT_EQ(s.follower->wake(), -1);
  writeFile(s.log, "");
  s.step();
  appendFile(s.log, "a1\nhalf");
  EXPECT_EQ(s.step(), 5);
  EXPECT_EQ(s.take(), Lines{"a1"});
  s.clock += 5;
  EXPECT_EQ(s.step(), 1);
  s.clock += 1;
  s.step();
  EXPECT_EQ(s.take(), Lines{"half"});
  EXPECT_EQ(s.logged(), (Lines{"WARN |Rule \"auth\" cannot follow logfile " + s.log +
                                   " as it grows (inotify: Too many open files): reading it once "
                                   "every 5 s",
                               "INFO |Open logfile " + s.log}));

  TempDir other;
  Stepped perInterval(other, false, [&asked] { return ++asked, -1; });
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(perInterval.follower->watching());

  TempDir third;
  Stepped watching(third, true);
  EXPECT_TRUE(watching.follower->watching());
  EXPECT_GE(watching.follower->wake(), 0);
}

}  // namespace
