#include "logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "support/support.h"

using testsupport::readFile;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::unstampLines;

namespace {

// Logs one message at every level with the given configured level and
// returns the lines written, without their stamps.
std::vector<std::string> logAllLevels(int64_t level) {
  TempDir dir;
  logging::Logger logger;
  logging::openLog(logger, dir.file("log"), level);
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  return unstampLines(readFile(dir.file("log")));
}

}  // namespace

TEST(Quote, AddsOneQuoteEachSide) {
  EXPECT_EQ(logging::quote("ssh"), "\"ssh\"");
  EXPECT_EQ(logging::quote(""), "\"\"");
  EXPECT_EQ(logging::quote("\"x\""), "\"\"x\"\"");
}

TEST(Logger, LevelsFilterMessages) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(logAllLevels(0), Lines{});
  EXPECT_EQ(logAllLevels(-3), Lines{});
  EXPECT_EQ(logAllLevels(2), (Lines{"ERROR|e"}));
  EXPECT_EQ(logAllLevels(3), (Lines{"WARN |w", "ERROR|e"}));
  EXPECT_EQ(logAllLevels(4), (Lines{"INFO |i", "WARN |w", "ERROR|e"}));
  EXPECT_EQ(logAllLevels(9), (Lines{"DEBUG|d", "INFO |i", "WARN |w", "ERROR|e"}));
}

TEST(Logger, LineLayoutIsExact) {
  TempDir dir;
  logging::Logger logger;
  logging::openLog(logger, dir.file("log"), 4);
  logger.Info("");
  logger.Info("two\nlines");
  logger.Info("ends with newline\n");
  const std::string text = readFile(dir.file("log"));
  // unstamp takes off "YYYY/MM/DD hh:mm:ss " only where it stands whole.
  EXPECT_EQ(unstampLines(text), (std::vector<std::string>{"INFO |", "INFO |two", "lines",
                                                          "INFO |ends with newline", ""}))
      << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  EXPECT_EQ(text.size(), 3 * (6 + 20) + std::string("\ntwo\nlines\nends with newline\n\n").size());
}

TEST(Logger, StampIsLocalTimeZeroPadded) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(logging::stamp(1714571110), "2024/05/01 13:45:10");
  EXPECT_EQ(logging::stamp(0), "1970/01/01 00:00:00");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(logging::stamp(1714571110), "2024/05/01 15:45:10");
  unsetenv("TZ");
  tzset();
}

TEST(Logger, AppendsToExistingFileAndFollowsRename) {
  TempDir dir;
  testsupport::writeFile(dir.file("log"), "earlier run\n");
  logging::Logger logger;
  logging::openLog(logger, dir.file("log"), 4);
  logger.Info("first");
  ASSERT_EQ(std::rename(dir.file("log").c_str(), dir.file("log.1").c_str()), 0);
  logger.Info("second");
  std::vector<std::string> lines = unstampLines(readFile(dir.file("log.1")));
  EXPECT_EQ(lines, (std::vector<std::string>{"earlier run", "INFO |first", "INFO |second"}));
  struct stat st;
  EXPECT_NE(stat(dir.file("log").c_str(), &st), 0) << "no new file under the old name";
}

TEST(Logger, NewFileGetsUmaskedPermissions) {
  TempDir dir;
  mode_t old = umask(027);
  logging::Logger logger;
  logging::openLog(logger, dir.file("log"), 4);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(dir.file("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  logging::Logger logger;
  logging::openLog(logger, dir.file("log"), 5);
  const std::string body(3000, 'x');  // longer than a pipe's atomic write
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2)
          logger.Info(std::to_string(t) + body);
        else
          logger.Debug(std::to_string(t) + body);
      }
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = unstampLines(readFile(dir.file("log")));
  ASSERT_EQ(lines.size(), 1600u);
  for (const std::string& l : lines) {
    ASSERT_EQ(l.size(), 6 + 1 + body.size()) << l.substr(0, 40);
    ASSERT_EQ(l.substr(7), body);
  }
}

// A sink takes the very lines the fd would get, one whole line per call,
// and the fd then gets nothing; enabled agrees with what is written.
TEST(Logger, SinkTakesTheLinesTheFileWouldGet) {
  TempDir dir;
  logging::Logger file, sunk;
  logging::openLog(file, dir.file("log"), 4);
  logging::openLog(sunk, dir.file("unused"), 4);
  std::vector<std::string> calls;
  sunk.sink = [&](std::string_view line) { calls.emplace_back(line); };
  for (const logging::Logger* l : {&file, &sunk}) {
    l->Debug("skipped");
    l->Info("two\nlines");
    l->Warn("w");
    l->write(l->logfatal, "goes on");  // Fatal's line, the process going on
  }
  std::string sunkText;
  for (const std::string& c : calls) {
    EXPECT_EQ(c.back(), '\n');
    sunkText += c;
  }
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(unstampLines(sunkText), unstampLines(readFile(dir.file("log"))));
  EXPECT_EQ(unstampLines(sunkText),
            (std::vector<std::string>{"INFO |two", "lines", "WARN |w", "FATAL|goes on"}));
  EXPECT_EQ(readFile(dir.file("unused")), "");

  EXPECT_FALSE(sunk.enabled(logging::kDebug));
  EXPECT_TRUE(sunk.enabled(logging::kInfo));
  EXPECT_TRUE(sunk.enabled(sunk.logfatal.threshold));
  sunk.loglevel = 0;
  EXPECT_FALSE(sunk.enabled(logging::kFatal));
}

// A batch writes what the single lines would, in order, each line whole,
// across the flushes of a long batch; a sink still gets one line per call.
TEST(Batch, WritesTheLinesTheLoggerWouldInOrder) {
  TempDir dir;
  logging::Logger single, batched, sunk;
  logging::openLog(single, dir.file("single"), 4);
  logging::openLog(batched, dir.file("batched"), 4);
  logging::openLog(sunk, dir.file("unused"), 4);
  std::vector<std::string> calls;
  sunk.sink = [&](std::string_view line) { calls.emplace_back(line); };
  const std::string longText(100000, 'x');  // longer than a flush's worth
  for (int i = 0; i < 20000; ++i) single.Info("Initial block ip 192.0.2." + std::to_string(i));
  single.Debug("skipped");
  single.Warn("two\nlines");
  single.Info(longText);
  single.Error("after");
  {
    logging::Batch batch(batched);
    for (int i = 0; i < 20000; ++i)
      batch.write(batched.loginfo, {"Initial block ip ", "192.0.2.", std::to_string(i)});
    batch.write(batched.logdebug, {"skipped"});
    batch.write(batched.logwarn, {"two\nlines"});
    batch.write(batched.loginfo, {longText});
    batch.flush();
    batched.Error("after");  // a line of its own follows the flushed ones
  }
  const std::string text = readFile(dir.file("batched"));
  EXPECT_EQ(unstampLines(text), unstampLines(readFile(dir.file("single"))));
  EXPECT_EQ(unstampLines(text).back(), "ERROR|after");

  {
    logging::Batch batch(sunk);
    batch.write(sunk.loginfo, {"a", "b"});
    batch.write(sunk.logdebug, {"skipped"});
    batch.write(sunk.logwarn, {"c"});
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(unstampLines(calls[0] + calls[1]), (std::vector<std::string>{"INFO |ab", "WARN |c"}));
  EXPECT_EQ(readFile(dir.file("unused")), "");
}

TEST(LoggerDeathTest, FatalEndsWithStatusOneAtEveryLevel) {
  TempDir dir;
  for (int64_t level : {5, 1, 0, -1}) {
    const std::string path = dir.file("log" + std::to_string(level + 1));
    EXPECT_EXIT(
        {
          logging::Logger logger;
          logging::openLog(logger, path, level);
          logger.Fatal("the end");
        },
        testing::ExitedWithCode(1), "");
    const std::string expected = level >= 1 ? "FATAL|the end\n" : "";
    std::string text;
    for (const std::string& l : unstampLines(readFile(path))) text += l + "\n";
    EXPECT_EQ(text, expected) << "level " << level;
  }
}

TEST(LoggerDeathTest, UnopenableLogFileWritesOneStampedLine) {
  TempDir dir;
  const std::string path = dir.file("missing/dir/log");
  EXPECT_EXIT(
      {
        logging::Logger logger;
        logging::openLog(logger, path, 4);
      },
      testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} open " + path +
          ": no such file or directory\n$");
}

// The journal's stream, as JOURNAL_STREAM names it, gets each line with its
// level's priority, every line of a message and of a batch; any other
// output, a JOURNAL_STREAM naming another file or none, the bytes as ever.
TEST(Logger, JournalStreamLinesCarryTheirPriority) {
  TempDir dir;
  auto devIno = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  auto logEveryLevel = [](logging::Logger& logger) {
    logger.Debug("d");
    logger.Info("two\nlines");
    logger.Warn("w");
    logger.Error("e");
    logger.write(logger.logfatal, "f");
    logging::Batch batch(logger);
    batch.write(logger.logwarn, {"b", "atch"});
  };
  testsupport::writeFile(dir.file("journal"), "");
  testsupport::writeFile(dir.file("other"), "");
  const std::string other = devIno(dir.file("other"));
  struct Case {
    const char* file;
    std::string journalStream;  // empty: unset
    std::vector<std::string> lines;
  };
  const std::vector<std::string> plain{"DEBUG|d", "INFO |two", "lines",      "WARN |w",
                                       "ERROR|e", "FATAL|f",   "WARN |batch"};
  const std::vector<Case> cases{
      {"journal",
       devIno(dir.file("journal")),
       {"<7>DEBUG|d", "<6>INFO |two", "<6>lines", "<4>WARN |w", "<3>ERROR|e", "<2>FATAL|f",
        "<4>WARN |batch"}},
      {"plain", "", plain},
      {"elsewhere", other, plain},
      {"malformed", other + "x", plain},
  };
  for (const Case& c : cases) {
    if (c.journalStream.empty())
      unsetenv("JOURNAL_STREAM");
    else
      setenv("JOURNAL_STREAM", c.journalStream.c_str(), 1);
    const std::string path = dir.file(c.file);
    logging::Logger logger;
    logging::openLog(logger, path, 5);
    logEveryLevel(logger);
    std::vector<std::string> lines;
    for (const std::string& l : splitLines(readFile(path))) {
      // The stamp stands after the priority and the level's prefix.
      const size_t at = l.find('|');
      lines.push_back(at == std::string::npos ? l : l.substr(0, at + 1) + l.substr(at + 21));
    }
    EXPECT_EQ(lines, c.lines) << c.file;
  }
  unsetenv("JOURNAL_STREAM");
}
