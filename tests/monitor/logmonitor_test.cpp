#include "monitor/logmonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/pattern.h"
#include "monitor/stepper.h"
#include "monitor/window.h"
#include "support/support.h"

namespace {

using testsupport::appendFile;
using testsupport::Stepper;
using testsupport::TempDir;
using testsupport::writeFile;
using Lines = std::vector<std::string>;

const std::string kDefaultIP = conf::kDefaultIPPattern;

Lines logLines(const std::string& logfile) {
  return testsupport::unstampLines(testsupport::readFile(logfile));
}

std::string repeat(const std::string& line, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += line;
  return s;
}

// A reader of passes over one file, as the monitor makes them: each pass
// begins where the last ended, within an over-long line if that one did.
struct Passes {
  int fd;
  std::vector<char> buffer;
  int64_t offset = 0;
  bool midLine = false;
  explicit Passes(const std::string& path) : fd(open(path.c_str(), O_RDONLY)) {}
  ~Passes() { close(fd); }
  // The lines of the next pass; *moved tells whether it consumed anything.
  Lines next(bool* moved = nullptr) {
    monitor::FileLines reader(fd, offset, buffer, midLine);
    Lines lines;
    std::string_view line;
    while (reader.next(line)) lines.emplace_back(line);
    if (moved) *moved = reader.offset() != offset;
    offset = reader.offset();
    midLine = reader.midLine();
    return lines;
  }
};

// Runs passes over the file until one reads nothing more; gives the lines
// of every pass.
std::vector<Lines> readPasses(const std::string& path) {
  Passes p(path);
  std::vector<Lines> passes;
  for (int i = 0; i < 10; ++i) {
    bool moved = false;
    Lines lines = p.next(&moved);
    if (!moved) break;
    passes.push_back(lines);
  }
  return passes;
}

TEST(LineReader, SplitsLinesAndDropsOverlongLinesWhole) {
  const std::string x65535(65535, 'x'), x65536(65536, 'x'), y70000(70000, 'y');
  struct Case {
    std::string name, content;
    std::vector<Lines> passes;
  };
  const Case cases[] = {
      {"line ends", "a\nb\r\nc\r\r\n\r\nlast", {{"a", "b", "c\r", "", "last"}}},
      {"last piece with CR", "a\nb\r", {{"a", "b"}}},
      {"longest line", x65535 + "\nnext\n", {{x65535, "next"}}},
      {"one byte too long", "a\n" + x65536 + "\nnext\n", {{"a", "next"}}},
      {"long line, the pass goes on", "a\n" + y70000 + "tail\nz\n", {{"a", "z"}}},
      {"long piece at the end", y70000, {{}}},
      {"two long lines", y70000 + "\n" + y70000 + "\nz", {{"z"}}},
      {"forged line behind a long field",
       x65536 + "FAIL forged 10.7.0.6\nFAIL real 10.7.0.7\n",
       {{"FAIL real 10.7.0.7"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeFile(dir.file("log"), c.content);
    EXPECT_EQ(readPasses(dir.file("log")), c.passes) << c.name;
  }
}

// The file ends within an over-long line: the next pass, a new reader,
// still drops the rest of it, however many passes that takes.
TEST(LineReader, OverlongLineUnfinishedAtTheEndOfAPass) {
  TempDir dir;
  const std::string log = dir.file("log");
  writeFile(log, "a\n" + std::string(70000, 'x'));
  Passes p(log);
  EXPECT_EQ(p.next(), Lines{"a"});
  EXPECT_TRUE(p.midLine);
  appendFile(log, std::string(1000, 'x'));
  EXPECT_EQ(p.next(), Lines{});
  EXPECT_TRUE(p.midLine);
  appendFile(log, "FAIL forged 10.7.0.6\nFAIL real 10.7.0.7\n");
  EXPECT_EQ(p.next(), Lines{"FAIL real 10.7.0.7"});
  EXPECT_FALSE(p.midLine);
  appendFile(log, "b\n");
  EXPECT_EQ(p.next(), Lines{"b"});
}

TEST(LineReader, ReadsManyBlocks) {
  TempDir dir;
  std::string content;
  Lines expected;
  for (int i = 0; i < 60000; ++i) {
    expected.push_back("line " + std::to_string(i) + std::string(i % 37, '.'));
    content += expected.back() + (i % 3 ? "\n" : "\r\n");
  }
  writeFile(dir.file("log"), content);
  std::vector<Lines> passes = readPasses(dir.file("log"));
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0], expected);
}

// Passing over the lines without a word, many blocks at a time, gives the
// lines with it and counts the others as next would give them: not the
// over-long ones, nor an unfinished last line before it is finished.
TEST(LineReader, PassesOverLinesWithoutTheWordAsNextCountsThem) {
  TempDir dir;
  std::string content;
  Lines wanted;
  int64_t others = 0;
  for (int i = 0; i < 40000; ++i) {
    if (i % 9000 == 17) {
      content += std::string(common::kMaxLine + i % 3, 'x') + "\n";  // dropped whole
    } else if (i % 997 == 0) {
      wanted.push_back("WORD " + std::to_string(i));
      content += wanted.back() + "\r\n";
    } else {
      content += "line " + std::to_string(i) + std::string(i % 41, '.') + "\n";
      ++others;
    }
  }
  writeFile(dir.file("log"), content + "no end yet");
  const common::LineReader::Finder word = [](const char* begin, const char* end, int64_t) {
    return static_cast<const char*>(::memmem(begin, end - begin, "WORD", 4));
  };
  const int fd = open(dir.file("log").c_str(), O_RDONLY);
  std::vector<char> buffer;
  monitor::FileLines lines(fd, 0, buffer, false, true);
  Lines found;
  int64_t passed = 0;
  std::string_view line;
  for (;;) {
    passed += lines.passOver(word);
    if (!lines.next(line)) break;
    found.emplace_back(line);
  }
  close(fd);
  EXPECT_EQ(found, wanted);
  EXPECT_EQ(passed, others);
  EXPECT_EQ(lines.offset(), static_cast<int64_t>(content.size()));
}

// A logger at Debug level writing into a file of dir.
logging::Logger* debugLogger(const TempDir& dir) {
  auto* logger = new logging::Logger;  // freed by the caller's unique_ptr
  logging::openLog(*logger, dir.file("ulvo.log"), 5);
  return logger;
}

TEST(CountPass, CountsAddressesOfSelectedLines) {
  struct Case {
    std::string name, error, exclude, ip, content;
    std::map<std::string, int64_t> counts;
    Lines log;  // the Debug lines of the pass
  };
  const std::string ignore = "DEBUG|Ignore line containing excluded pattern \"invalid user\"";
  const Case cases[] = {
      {"counts per address, others skipped",
       "Failed password",
       "",
       kDefaultIP,
       "Failed password for root from 10.0.0.1 port 22\n"
       "Accepted password for bob from 10.0.0.3\n"
       "Failed password for root from 10.0.0.2 port 22\n"
       "Failed password for root from 10.0.0.1 port 22\n",
       {{"10.0.0.1", 2}, {"10.0.0.2", 1}},
       {"DEBUG|Detect bad ip 10.0.0.1. Error pattern \"Failed password\"",
        "DEBUG|Detect bad ip 10.0.0.2. Error pattern \"Failed password\"",
        "DEBUG|Detect bad ip 10.0.0.1. Error pattern \"Failed password\""}},
      {"exclusion first, on every line",
       "Failed \\w+",
       "invalid user",
       kDefaultIP,
       "Failed password for invalid user x from 10.0.0.1\n"
       "Connection from invalid user at 10.0.0.2\n"
       "Failed publickey for root from 10.0.0.3\n",
       {{"10.0.0.3", 1}},
       {ignore, ignore, "DEBUG|Detect bad ip 10.0.0.3. Error pattern \"Failed publickey\""}},
      {"empty-length exclude match excludes nothing",
       "Failed",
       "x*",
       kDefaultIP,
       "Failed xxx from 10.0.0.1\n",
       {{"10.0.0.1", 1}},
       {"DEBUG|Detect bad ip 10.0.0.1. Error pattern \"Failed\""}},
      {"empty-length error match selects nothing",
       "a*",
       "",
       kDefaultIP,
       "Failed aaa from 10.0.0.1\naaa from 10.0.0.2\n",
       {{"10.0.0.2", 1}},
       {"DEBUG|Detect bad ip 10.0.0.2. Error pattern \"aaa\""}},
      {"IP pattern without groups: whole match",
       "Failed",
       "",
       R"(\d+\.\d+\.\d+\.\d+)",
       "Failed from 10.0.0.1:22\n",
       {{"10.0.0.1", 1}},
       {"DEBUG|Detect bad ip 10.0.0.1. Error pattern \"Failed\""}},
      {"IP pattern with groups: first group",
       "Failed",
       "",
       R"(rhost=(\S+) (user)?)",
       "Failed rhost=bad.example.com user\n",
       {{"bad.example.com", 1}},
       {"DEBUG|Detect bad ip bad.example.com. Error pattern \"Failed\""}},
      {"leftmost address, wherever the error is",
       "Failed",
       "",
       kDefaultIP,
       "10.0.0.9 says: Failed password from 10.0.0.1\n",
       {{"10.0.0.9", 1}},
       {"DEBUG|Detect bad ip 10.0.0.9. Error pattern \"Failed\""}},
      {"no address: dropped silently",
       "Failed",
       "",
       kDefaultIP,
       "Failed password for root\n",
       {},
       {}},
      {"empty address is not counted",
       "Failed",
       "",
       R"(ip=(\S*)|host=(\S+))",
       "Failed ip= x\nFailed host=h1\nFailed ip=10.0.0.1\n",
       {{"10.0.0.1", 1}},
       {"DEBUG|Detect bad ip 10.0.0.1. Error pattern \"Failed\""}},
      {"CRLF lines match like LF lines",
       "^Failed",
       "",
       R"((\d+\.\d+\.\d+\.\d+)$)",
       "Failed from 10.0.0.1\r\nFailed from 10.0.0.1\n\rFailed from 10.0.0.2\r\n",
       {{"10.0.0.1", 2}},
       {"DEBUG|Detect bad ip 10.0.0.1. Error pattern \"Failed\"",
        "DEBUG|Detect bad ip 10.0.0.1. Error pattern \"Failed\""}},
      {"IPv6 spellings count as one address, mapped as IPv4",
       "Failed",
       "",
       R"(from (\S+) port)",
       "Failed from 2001:DB8:0:0::1 port 1\n"
       "Failed from 2001:db8::1 port 2\n"
       "Failed from ::ffff:10.0.0.1 port 3\n"
       "Failed from 10.0.0.1 port 4\n"
       "Failed from fe80::1%eth0 port 5\n"
       "Failed from 2001:db8::1/64 port 6\n",
       {{"2001:db8::1", 2}, {"10.0.0.1", 2}, {"fe80::1%eth0", 1}, {"2001:db8::1/64", 1}},
       {"DEBUG|Detect bad ip 2001:db8::1. Error pattern \"Failed\"",
        "DEBUG|Detect bad ip 2001:db8::1. Error pattern \"Failed\"",
        "DEBUG|Detect bad ip 10.0.0.1. Error pattern \"Failed\"",
        "DEBUG|Detect bad ip 10.0.0.1. Error pattern \"Failed\"",
        "DEBUG|Detect bad ip fe80::1%eth0. Error pattern \"Failed\"",
        "DEBUG|Detect bad ip 2001:db8::1/64. Error pattern \"Failed\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::unique_ptr<logging::Logger> logger(debugLogger(dir));
    conf::LogfileRule rule{"r", "", c.error, c.exclude, c.ip, 1, 1, true};
    monitor::LinePatterns pats = monitor::compilePatterns(rule);
    writeFile(dir.file("log"), c.content);
    int fd = open(dir.file("log").c_str(), O_RDONLY);
    std::vector<char> buffer;
    monitor::FileLines reader(fd, 0, buffer);
    monitor::CountTable counts = monitor::countPass(reader, pats, *logger);
    close(fd);
    EXPECT_EQ((std::map<std::string, int64_t>(counts.begin(), counts.end())), c.counts);
    EXPECT_EQ(logLines(dir.file("ulvo.log")), c.log);
  }
}

TEST(CountPass, ShortcutsAreDecidedOnlyWherePlain) {
  const RE2::Options opts = common::patternOptions();
  struct Case {
    std::string pattern, literal;
  };
  const Case literals[] = {
      {"Failed password for .* from", "Failed password for "},
      {"invalid user", "invalid user"},
      {"Failed passwor?d", "Failed passwo"},  // a repeated last character is not required
      {"ab*c", "a"},
      {"ab+", "ab"},
      {"ab{0}c", "ac"},
      {"x{2,3}y", "xx"},
      {"a*", ""},
      {"Failed|Accepted", ""},  // an alternative can do without the run
      {"Failed (password|key)", "Failed "},
      {"Fail(?:ed|ure)", "Fail"},
      {"^Failed", "Failed"},
      {"(?i)failed", ""},
      {"Fa(?i)iled", "Fa"},
      {"\\d+ from", ""},
      {"(?s).*x", ""},
      {"\\QFailed\\E", "Failed"},
      {"[F]ailed", "Failed"},
      {"", ""},
  };
  for (const auto& c : literals)
    EXPECT_EQ(monitor::requiredLiteral(c.pattern, opts), c.literal) << c.pattern;
  RE2::Options folding = opts;
  folding.set_case_sensitive(false);
  EXPECT_EQ(monitor::requiredLiteral("Failed", folding), "");

  EXPECT_TRUE(monitor::groupIsWhole(conf::kDefaultIPPattern));
  EXPECT_TRUE(monitor::groupIsWhole("(a(b)c)"));
  for (const char* notWhole :
       {"(a)(b)", "(a)|(b)", "(\\d+)\\.(\\d+)", "(a)b", "a(b)", "(?:a)", "(\\Qa)", "(a\\)"}) {
    EXPECT_FALSE(monitor::groupIsWhole(notWhole)) << notWhole;
  }
}

// Lines built from pieces that the patterns below look for, or nearly.
std::string variedLog(uint64_t seed, int lines) {
  const std::string_view pieces[] = {"Failed password for ",
                                     "Failed password for",
                                     "failed password for ",
                                     "Failed passwod ",
                                     "Failed ",
                                     "invalid user ",
                                     "INVALID ",
                                     "root ",
                                     "from ",
                                     " from",
                                     "port 22 ",
                                     "ssh2",
                                     "10.0.0.1",
                                     "10.0.0.1 ",
                                     "192.168.1.20",
                                     "1.2.3.4:22",
                                     "host=h.example ",
                                     "ip= ",
                                     "999.1.2.3",
                                     "\t",
                                     "x",
                                     " ",
                                     "\r",
                                     "aa ",
                                     "Accepted publickey for ",
                                     "Failed password for root from 10.0.0.7 port 22 ssh2",
                                     "2001:DB8::1 ",
                                     "2001:db8:0::1",
                                     "::ffff:10.0.0.1",
                                     "fe80::1%eth0 ",
                                     "1:",
                                     "Échec du mot de passe pour ",
                                     "ÉCHEC ",
                                     "\xff\xfe ",
                                     "FAILED PASSWORD FOR ",
                                     std::string_view("\0", 1),
                                     "\xe2\x84\xaa"
                                     "ELVIN ",  // a KELVIN SIGN folds to "k"
                                     "kelvin from ",
                                     "port 22 ssh2"};
  const size_t npieces = sizeof pieces / sizeof *pieces;
  auto next = [&seed] {  // splitmix64
    uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  std::string log;
  for (int i = 0; i < lines; ++i) {
    if (i % 997 == 500) {  // over-long: dropped up to its line end
      log += repeat("Failed password for x from 10.9.9.9 ", 2000) + "\n";
      continue;
    }
    for (uint64_t n = next() % 9; n > 0; --n) log += pieces[next() % npieces];
    log += next() % 4 == 0 ? "\r\n" : "\n";
  }
  return log + "Failed password for y from 10.0.0.5";  // a last line without "\n"
}

// The counts and Debug lines of every pass over the file, through countPass
// or through the plain per-line countLine.
struct PassResult {
  std::vector<std::map<std::string, int64_t>> counts;
  std::string log;
};
PassResult runPasses(const std::string& path, const monitor::LinePatterns& pats,
                     const std::string& logfile, int64_t level, bool plain) {
  logging::Logger logger;
  logging::openLog(logger, logfile, level);
  int fd = open(path.c_str(), O_RDONLY);
  std::vector<char> buffer;
  PassResult r;
  bool midLine = false;
  for (int64_t offset = 0, passes = 0; passes < 100; ++passes) {
    monitor::FileLines reader(fd, offset, buffer, midLine);
    monitor::CountTable counts;
    if (plain) {
      std::string_view line;
      while (reader.next(line)) monitor::countLine(line, pats, counts, logger);
    } else {
      counts = monitor::countPass(reader, pats, logger);
    }
    r.counts.emplace_back(counts.begin(), counts.end());
    midLine = reader.midLine();
    if (reader.offset() == offset) break;
    offset = reader.offset();
  }
  close(fd);
  close(logger.fd);
  r.log = testsupport::readFile(logfile);
  return r;
}

TEST(CountPass, CountsExactlyAsThePlainPerLineMatch) {
  struct Rule {
    std::string error, exclude, ip;
  };
  const Rule rules[] = {
      {"Failed password for .* from", "", kDefaultIP},
      {"Failed password for .* from", "invalid user", kDefaultIP},
      {"Failed passwor?d", "(?i)invalid", R"((\d+\.\d+\.\d+\.\d+)$)"},
      {"Failed ", "user \\w+ from", R"(\d+\.\d+\.\d+\.\d+)"},
      {"from \\d", "x*", R"(from (\S+))"},
      {"ssh2$", "", R"((?:ip=|host=)(\S*))"},
      {"Failed\\b", "INVALID", "(1)"},
      {"^Failed", "", kDefaultIP},
      {"a*", "", kDefaultIP},
      {"Failed|Accepted", "root", R"((\d+)\.(\d+)\.\d+\.\d+)"},
      {"Failed password for .* from", "",
       R"((\d{1,3}(?:\.\d{1,3}){3}|[0-9A-Fa-f]*:[0-9A-Fa-f:.]+))"},
      {"Failed", "", R"(\S+:\S*)"},
      // Where a literal might be taken wrongly: case folding, classes,
      // optional parts, alternatives, anchors, digits, non-ASCII text.
      {"(?i)failed password for", "", kDefaultIP},
      {"Fail(?i:ED) password", "", kDefaultIP},
      {"[Ff]ailed password", "(?i)INVALID", kDefaultIP},
      {"Failed (password )?for", "", kDefaultIP},
      {"Failed password|Accepted publickey", "", kDefaultIP},
      {"(Failed|failed) password for .* from", "", kDefaultIP},
      {"^Failed password for|ssh2$", "", kDefaultIP},
      {R"(\d+ from)", "", kDefaultIP},
      {"Échec du mot", "", kDefaultIP},
      {"(?i)échec", "", kDefaultIP},
      {R"(Failed\x20password)", "", kDefaultIP},
      {"Failed.password", "", kDefaultIP},
      // Where the filter's text is an atom: inside the pattern, folded, at
      // a line end; and a line beyond ASCII that RE2 folds into it.
      {"(?i)kelvin from", "", kDefaultIP},
      {R"(\d+ port 22 ssh2)", "", kDefaultIP},
      {"(?i)FAILED PASSWORD", "(?i)invalid", kDefaultIP},
      {R"(\S+ from \d+\.\d)", "", R"(from (\S+))"},
      {"port 22 ssh2$", "", kDefaultIP},
  };
  TempDir dir;
  // Many blocks of the reader's, lines cut where one ends.
  writeFile(dir.file("log"), variedLog(7, 12000));
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.error + " / " + rule.exclude + " / " + rule.ip);
    monitor::LinePatterns pats =
        monitor::compilePatterns({"r", "", rule.error, rule.exclude, rule.ip, 1, 1, true});
    for (int64_t level : {4, 5}) {
      PassResult fast = runPasses(dir.file("log"), pats, dir.file("fast.log"), level, false);
      PassResult plain = runPasses(dir.file("log"), pats, dir.file("plain.log"), level, true);
      // 10.9.9.9 is only found in the over-long lines, which are dropped whole.
      for (const auto& pass : plain.counts) EXPECT_EQ(pass.count("10.9.9.9"), 0u);
      EXPECT_EQ(fast.counts, plain.counts) << "level " << level;
      if (rule.ip.find("A-F") != std::string::npos) {
        // Both spellings of the IPv6 address in the log are counted as one.
        bool canonical = false;
        for (const auto& pass : plain.counts) {
          canonical = canonical || pass.count("2001:db8::1");
          EXPECT_FALSE(pass.count("2001:DB8::1") || pass.count("2001:db8:0::1"));
        }
        EXPECT_TRUE(canonical);
      }
      EXPECT_EQ(testsupport::unstampLines(fast.log), testsupport::unstampLines(plain.log))
          << "level " << level;
      std::remove(dir.file("fast.log").c_str());
      std::remove(dir.file("plain.log").c_str());
    }
  }
}

TEST(Evaluate, QueuesAddressesAtTimesMax) {
  TempDir dir;
  std::unique_ptr<logging::Logger> logger(debugLogger(dir));
  common::ReportQueue q;
  monitor::CountTable counts{{"10.0.0.1", 3}, {"10.0.0.2", 2}, {"10.0.0.3", 7}};
  monitor::evaluate(counts, 3, "auth", common::Origin::logfile, q, *logger);
  std::map<std::string, std::string> queued;
  while (q.size() > 0) {
    common::Report m = q.take();
    queued[m.ip] = m.rule;
    EXPECT_EQ(m.origin, common::Origin::logfile);
  }
  EXPECT_EQ(queued,
            (std::map<std::string, std::string>{{"10.0.0.1", "auth"}, {"10.0.0.3", "auth"}}));
  Lines log = logLines(dir.file("ulvo.log"));
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (Lines{"DEBUG|Put bad ip 10.0.0.1 in queue. Counter per interval 3",
                        "DEBUG|Put bad ip 10.0.0.3 in queue. Counter per interval 7"}));
}

// A monitor thread that runs to the end of the test program, at Info level.
struct Monitor : testsupport::RuleMonitor {
  Monitor(const TempDir& dir, const std::string& logpath, int64_t timesMax)
      : RuleMonitor(dir.file("ulvo.log"), conf::LogfileRule{"auth", logpath, "Failed", "",
                                                            kDefaultIP, timesMax, 7, true}) {}
  Monitor(const TempDir& dir, const conf::LogfileRule& rule, int level = 4)
      : RuleMonitor(dir.file("ulvo.log"), rule, level) {}
};

std::string failed(const std::string& ip, int times) {
  return repeat("Failed password from " + ip + "\n", times);
}

TEST(LogMonitor, SkipsExistingContentCountsPerPassAndFollowsRotation) {
  TempDir dir;
  const std::string log = dir.file("auth.log");
  writeFile(log, failed("10.0.0.1", 5));
  Monitor* m = new Monitor(dir, log, 3);  // never freed: the thread never ends
  Stepper& s = *m->stepper;

  ASSERT_TRUE(s.waitPaused(1));  // skip pass done
  EXPECT_EQ(m->queue->size(), 0u);

  appendFile(log, failed("10.0.0.2", 3) + failed("10.0.0.3", 2) + "Failed password from 10.0.");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(m->takeAll(), Lines{"10.0.0.2"});

  // Counts start afresh each pass; the unfinished line's rest is a line of its own.
  appendFile(log, "4\n" + failed("10.0.0.3", 2) + failed("10.0.0.2", 3));
  ASSERT_TRUE(s.step());
  EXPECT_EQ(m->takeAll(), Lines{"10.0.0.2"});

  // Renamed away, a new smaller file in its place: closed, reopened, counted in full.
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  writeFile(log, failed("10.0.0.4", 3));
  ASSERT_TRUE(s.step());  // rotation found, pause after the close
  EXPECT_EQ(m->queue->size(), 0u);
  ASSERT_TRUE(s.step());  // reopened and counted
  EXPECT_EQ(m->takeAll(), Lines{"10.0.0.4"});

  // Truncated in place.
  writeFile(log, "");
  ASSERT_TRUE(s.step());
  appendFile(log, failed("10.0.0.5", 4));
  ASSERT_TRUE(s.step());
  EXPECT_EQ(m->takeAll(), Lines{"10.0.0.5"});

  // Removed: one Warn per pause until it is back, then counted in full.
  ASSERT_EQ(unlink(log.c_str()), 0);
  ASSERT_TRUE(s.step());  // close
  ASSERT_TRUE(s.step());  // first failed open
  ASSERT_TRUE(s.step());  // second failed open
  writeFile(log, failed("10.0.0.6", 3));
  ASSERT_TRUE(s.step());
  EXPECT_EQ(m->takeAll(), Lines{"10.0.0.6"});

  const std::string open = "INFO |Open logfile " + log, close = "INFO |Close logfile " + log;
  const std::string warn = "WARN |Failed open logfile " + log;
  EXPECT_EQ(
      logLines(m->logfile),
      (Lines{"INFO |Launch logmonitor for \"auth\". Error patern \"Failed\". Bad IP patern \"" +
                 kDefaultIP + "\"",
             open, close, open, close, open, close, warn, warn, open}));
  std::lock_guard<std::mutex> hold(s.mu);
  EXPECT_EQ(s.seconds, std::vector<int64_t>(s.seconds.size(), 7));
}

TEST(LogMonitor, FileMissingAtStartIsSkippedOnceItAppears) {
  TempDir dir;
  const std::string log = dir.file("auth.log");
  Monitor* m = new Monitor(dir, log, 3);
  Stepper& s = *m->stepper;

  ASSERT_TRUE(s.waitPaused(1));
  ASSERT_TRUE(s.step());
  // Existing content, an over-long line among it: the skip pass goes on
  // past it to the end.
  writeFile(log, failed("10.0.0.1", 3) + std::string(70000, 'y') + "\n" + failed("10.0.0.2", 3));
  ASSERT_TRUE(s.step());  // opened, skip pass
  EXPECT_EQ(m->queue->size(), 0u);
  appendFile(log, failed("10.0.0.3", 3));
  ASSERT_TRUE(s.step());
  EXPECT_EQ(m->takeAll(), (Lines{"10.0.0.3"}));

  const std::string warn = "WARN |Failed open logfile " + log;
  Lines lines = logLines(m->logfile);
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
            (Lines{warn, warn, "INFO |Open logfile " + log}));
}

// What an attacker or a careless rotation does to a watched file: a FIFO in
// its place, a larger file renamed over it, a symbolic link swapped, and
// over-long lines that hide a forged line behind a long field.
TEST(LogMonitor, HostileFileChangesAndOverlongLines) {
  TempDir dir;
  const std::string log = dir.file("auth.log");
  writeFile(log, failed("10.0.0.1", 1));
  Monitor* m = new Monitor(dir, log, 1);
  Stepper& s = *m->stepper;
  ASSERT_TRUE(s.waitPaused(1));  // skip pass done

  // A FIFO put in the file's place: closed, then treated as missing (one
  // Warn per pause), never waited on; a regular file in its place is
  // counted in full.
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  ASSERT_TRUE(s.step());  // close
  ASSERT_TRUE(s.step());  // failed open
  ASSERT_TRUE(s.step());  // failed open
  writeFile(dir.file("next"), failed("10.0.0.2", 1));
  ASSERT_EQ(rename(dir.file("next").c_str(), log.c_str()), 0);
  ASSERT_TRUE(s.step());
  EXPECT_EQ(m->takeAll(), Lines{"10.0.0.2"});

  // A larger file renamed over it: a new file all the same.
  writeFile(dir.file("next"), failed("10.0.0.3", 3) + failed("10.0.0.4", 1));
  ASSERT_EQ(rename(dir.file("next").c_str(), log.c_str()), 0);
  ASSERT_TRUE(s.step());  // close
  ASSERT_TRUE(s.step());  // reopened and counted
  EXPECT_EQ(m->takeAll(), (Lines{"10.0.0.3", "10.0.0.4"}));

  // A symbolic link, then swapped for one to a larger file.
  writeFile(dir.file("a.log"), failed("10.0.0.5", 1));
  writeFile(dir.file("b.log"), failed("10.0.0.6", 4));
  ASSERT_EQ(symlink(dir.file("a.log").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(rename(dir.file("link").c_str(), log.c_str()), 0);
  ASSERT_TRUE(s.step());
  ASSERT_TRUE(s.step());
  EXPECT_EQ(m->takeAll(), Lines{"10.0.0.5"});
  ASSERT_EQ(symlink(dir.file("b.log").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(rename(dir.file("link").c_str(), log.c_str()), 0);
  ASSERT_TRUE(s.step());
  ASSERT_TRUE(s.step());
  EXPECT_EQ(m->takeAll(), Lines{"10.0.0.6"});

  // Over-long lines, one of them unfinished when a pass ends: the text
  // behind the long field is never a line, and the lines after it count
  // in the same pass.
  appendFile(dir.file("b.log"), std::string(65536, 'x') + "Failed forged 10.7.0.6\n" +
                                    failed("10.0.0.7", 1) + std::string(70000, 'y'));
  ASSERT_TRUE(s.step());
  EXPECT_EQ(m->takeAll(), Lines{"10.0.0.7"});
  appendFile(dir.file("b.log"), "Failed forged 10.7.0.8\n" + failed("10.0.0.9", 1));
  ASSERT_TRUE(s.step());
  EXPECT_EQ(m->takeAll(), Lines{"10.0.0.9"});

  const std::string warn = "WARN |Failed open logfile " + log;
  Lines lines = logLines(m->logfile);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warn), 2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO |Open logfile " + log), 5);
}

TEST(LogMonitor, RealSleepWithNegativeInterval) {
  TempDir dir;
  const std::string log = dir.file("auth.log");
  writeFile(log, failed("10.0.0.1", 2));
  auto* q = new common::ReportQueue;
  auto* logger = new logging::Logger;
  logging::openLog(*logger, dir.file("ulvo.log"), 4);
  std::thread(monitor::runLogMonitor,
              conf::LogfileRule{"auth", log, "Failed", "", kDefaultIP, 1, -1, true}, std::ref(*q),
              std::cref(*logger), std::cref(*new common::Stop), nullptr)
      .detach();
  // The monitor passes without pause; lines appended after its skip pass are found.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (q->size() == 0 && std::chrono::steady_clock::now() < deadline) {
    appendFile(log, failed("10.0.0.7", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(q->size(), 0u);
  common::Report msg = q->take();
  EXPECT_EQ(msg.ip, "10.0.0.7");
  EXPECT_EQ(msg.rule, "auth");
  EXPECT_EQ(msg.origin, common::Origin::logfile);
}

}  // namespace

// ---------------------------------------------------------------------------
// Counting over findtime.

namespace {

conf::LogfileRule windowRule(const std::string& logpath, int64_t timesMax, int64_t interval,
                             int64_t findTime) {
  conf::LogfileRule rule{"auth", logpath, "Failed", "", kDefaultIP, timesMax, interval, true};
  rule.FindTime = findTime;
  return rule;
}

Lines putLines(const std::string& logfile) {
  Lines put;
  for (const std::string& l : logLines(logfile)) {
    if (l.starts_with("DEBUG|Put")) put.push_back(l);
  }
  return put;
}

}  // namespace

TEST(FindTime, SlowAttackerIsCaughtOnlyWithAWindowLongerThanThePass) {
  // One offending line every 4 s, passes every 2 s, timesmax 3.
  struct Case {
    int64_t findTime;
    std::vector<Lines> queuedAfterLine;  // after each line's pass
  };
  const Lines none, caught{"10.0.0.9"};
  const Case cases[] = {
      // The third line blocks; the next two start a new count.
      {60, {none, none, caught, none, none}},
      {0, {none, none, none, none, none}},
      {2, {none, none, none, none, none}},  // not longer than the interval: per pass
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("findtime " + std::to_string(c.findTime));
    TempDir dir;
    const std::string log = dir.file("auth.log");
    writeFile(log, failed("10.0.0.9", 2));
    Monitor* m = new Monitor(dir, windowRule(log, 3, 2, c.findTime), 5);
    Stepper& s = *m->stepper;
    ASSERT_TRUE(s.waitPaused(1));  // skip pass done
    for (const Lines& want : c.queuedAfterLine) {
      appendFile(log, failed("10.0.0.9", 1));
      ASSERT_TRUE(s.step());
      EXPECT_EQ(m->takeAll(), want);
      ASSERT_TRUE(s.step());  // 2 s later: no line
      EXPECT_EQ(m->takeAll(), none);
    }
    if (c.findTime == 60) {
      EXPECT_EQ(putLines(m->logfile),
                Lines{"DEBUG|Put bad ip 10.0.0.9 in queue. Counter per interval 3"});
    }
  }
}

TEST(FindTime, LinesOlderThanTheWindowDoNotCount) {
  // Passes every 2 s, findtime 10 s: a pass counts the lines of the last
  // five passes, its own included. A line of pass p is out of the window
  // from pass p + 5 on.
  TempDir dir;
  const std::string log = dir.file("auth.log");
  writeFile(log, "");
  Monitor* m = new Monitor(dir, windowRule(log, 3, 2, 10));
  Stepper& s = *m->stepper;
  ASSERT_TRUE(s.waitPaused(1));
  const std::set<int> linesAt = {1, 4, 7, 10, 12, 15, 16};
  for (int pass = 1; pass <= 16; ++pass) {
    if (linesAt.count(pass)) appendFile(log, failed("10.0.0.9", 1));
    ASSERT_TRUE(s.step());
    // Never three within 10 s until pass 16 (12, 15, 16); at pass 15 the
    // line of pass 10 is exactly 10 s old, so out.
    EXPECT_EQ(m->takeAll(), pass == 16 ? Lines{"10.0.0.9"} : Lines{}) << "pass " << pass;
  }
}

TEST(FindTime, NotLongerThanThePassCountsPerPassByteForByte) {
  // The passes' lines: a reaches timesmax in passes 1 and 2, b only across them.
  const std::string passes[] = {failed("10.0.0.1", 3) + failed("10.0.0.2", 2),
                                failed("10.0.0.2", 2) + failed("10.0.0.1", 4),
                                failed("10.0.0.3", 1), ""};
  auto run = [&](int64_t findTime) {
    TempDir dir;
    const std::string log = dir.file("auth.log");
    writeFile(log, failed("10.0.0.1", 5));
    Monitor* m = new Monitor(dir, windowRule(log, 3, 2, findTime), 5);
    Stepper& s = *m->stepper;
    EXPECT_TRUE(s.waitPaused(1));
    Lines queued;
    for (const std::string& lines : passes) {
      appendFile(log, lines);
      EXPECT_TRUE(s.step());
      for (const std::string& ip : m->takeAll()) queued.push_back(ip);
    }
    Lines all;
    for (const std::string& l : logLines(m->logfile)) all.push_back(l.substr(0, l.find(dir.path)));
    all.insert(all.end(), queued.begin(), queued.end());
    return all;
  };
  const Lines perPass = run(0);
  EXPECT_EQ(std::count(perPass.begin(), perPass.end(), "10.0.0.1"), 2);
  EXPECT_EQ(std::count(perPass.begin(), perPass.end(), "10.0.0.2"), 0);
  for (int64_t findTime : {1, 2}) EXPECT_EQ(run(findTime), perPass) << "findtime " << findTime;
  EXPECT_NE(run(3), perPass);  // a window after all
}

TEST(FindWindow, KeepsWhatTheDecisionNeedsAndDropsTheOldestBeyondItsCap) {
  TempDir dir;
  std::unique_ptr<logging::Logger> logger(debugLogger(dir));
  common::ReportQueue q;
  monitor::FindWindow w(10, 3, 3);  // findtime 10 s, timesmax 3, at most 3 addresses
  auto pass = [&](int64_t now, const monitor::CountTable& counts) {
    w.evaluate(counts, now, "auth", common::Origin::logfile, q, *logger);
    Lines queued;
    while (q.size() > 0) queued.push_back(q.take().ip);
    std::sort(queued.begin(), queued.end());
    return queued;
  };
  auto counts = [&](const Lines& ips) {
    std::map<std::string, int64_t> c;
    for (const std::string& ip : ips) c[ip] = w.count(ip);
    return c;
  };
  using Counts = std::map<std::string, int64_t>;

  EXPECT_EQ(pass(0, {{"a", 1}, {"b", 1}}), Lines{});
  EXPECT_EQ(pass(5, {{"c", 2}}), Lines{});
  // Full: of those not counted now, b was counted longest ago (a as long
  // ago, but counted again now).
  EXPECT_EQ(pass(9, {{"d", 1}, {"a", 1}}), Lines{});
  EXPECT_EQ(counts({"a", "b", "c", "d"}), (Counts{{"a", 2}, {"b", 0}, {"c", 2}, {"d", 1}}));
  // 10 s on, a's first line has left the window.
  EXPECT_EQ(pass(10, {}), Lines{});
  EXPECT_EQ(counts({"a", "c", "d"}), (Counts{{"a", 1}, {"c", 2}, {"d", 1}}));
  // c reaches timesmax within the window and starts again from nothing;
  // e reaches it within one pass.
  EXPECT_EQ(pass(14, {{"c", 1}, {"e", 3}}), (Lines{"c", "e"}));
  EXPECT_EQ(w.size(), 2u);
  EXPECT_EQ(pass(15, {{"c", 2}}), Lines{});
  EXPECT_EQ(counts({"a", "c", "d"}), (Counts{{"a", 1}, {"c", 2}, {"d", 1}}));
  // More new addresses than the cap, all old ones gone: those counted most
  // often are kept.
  EXPECT_EQ(pass(30, {{"x", 1}, {"y", 2}, {"z", 2}, {"v", 2}}), Lines{});
  EXPECT_EQ(counts({"x", "y", "z", "v"}), (Counts{{"x", 0}, {"y", 2}, {"z", 2}, {"v", 2}}));
  EXPECT_EQ(pass(40, {}), Lines{});
  EXPECT_EQ(w.size(), 0u);

  const std::string dropped =
      "WARN |Rule \"auth\" tracks at most 3 addresses within its findtime: dropped the 1 counted "
      "longest ago";
  Lines log = logLines(dir.file("ulvo.log"));
  std::sort(log.begin() + 1, log.begin() + 3);  // c and e in the order of a hash table
  EXPECT_EQ(log, (Lines{dropped, "DEBUG|Put bad ip c in queue. Counter per interval 3",
                        "DEBUG|Put bad ip e in queue. Counter per interval 3", dropped}));
}

namespace {

// Resident size of this process in bytes, after handing freed heap pages
// back, so that what is counted is what is still in use.
int64_t statusBytes(const std::string& field) {
  for (const std::string& l : testsupport::splitLines(testsupport::readFile("/proc/self/status"))) {
    if (l.starts_with(field + ":")) return std::atoll(l.c_str() + field.size() + 1) * 1024;
  }
  return -1;
}
int64_t residentBytes() {
  malloc_trim(0);
  return statusBytes("VmRSS");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their allocators keep freed memory
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

TEST(FindWindow, MillionAddressesInOnePassStayWithinTheCap) {
  TempDir dir;
  std::string text;
  for (uint32_t i = 0; i < 1'000'000; ++i) {
    text += "Failed password from 10." + std::to_string(i >> 16) + "." +
            std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "\n";
  }
  writeFile(dir.file("auth.log"), text);
  text = std::string();
  logging::Logger logger;
  logging::openLog(logger, dir.file("ulvo.log"), 4);
  const monitor::LinePatterns pats =
      monitor::compilePatterns({"auth", "", "Failed", "", kDefaultIP, 3, 5, true});
  common::ReportQueue q;
  monitor::FindWindow w(600, 3);
  const int64_t before = residentBytes();
  {
    int fd = open(dir.file("auth.log").c_str(), O_RDONLY);
    std::vector<char> buffer;
    monitor::FileLines reader(fd, 0, buffer);
    monitor::CountTable counts = monitor::countPass(reader, pats, logger);
    close(fd);
    ASSERT_EQ(counts.size(), 1'000'000u);
    w.evaluate(counts, 1000, "auth", common::Origin::logfile, q, logger);
  }
  const int64_t kept = residentBytes() - before;
  EXPECT_EQ(w.size(), monitor::kMaxTrackedAddresses);
  std::printf(
      "window of %zu addresses: %lld bytes resident, %lld per address; peak of the process %lld "
      "MB\n",
      w.size(), static_cast<long long>(kept),
      static_cast<long long>(kept / static_cast<int64_t>(w.size())),
      static_cast<long long>(statusBytes("VmHWM") >> 20));
  if (!kSanitized) {
    EXPECT_LE(kept, static_cast<int64_t>(monitor::kMaxTrackedAddresses * 200));
  }

  // The next pass, a findtime later, forgets them all and gives the memory back.
  w.evaluate({}, 1600, "auth", common::Origin::logfile, q, logger);
  EXPECT_EQ(w.size(), 0u);
  const int64_t left = residentBytes() - before;
  if (!kSanitized) {
    EXPECT_LE(left, 1 << 20);
  }
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(logLines(dir.file("ulvo.log")),
            Lines{"WARN |Rule \"auth\" tracks at most 100000 addresses within its findtime: "
                  "dropped the 900000 "
                  "counted longest ago"});
}

// ---------------------------------------------------------------------------
// Deciding at the line: a rule with a window follows its file as it grows.
// Its interval is an hour, so no pass can be what finds an offender.

TEST(LineTime, FileFollowedThroughAppendRotationTruncationReplacementAndReturn) {
  TempDir dir;
  const std::string log = dir.file("auth.log");
  writeFile(log, failed("10.0.0.1", 5));  // existing content: skipped
  auto* m = new testsupport::LiveMonitor(dir.file("ulvo.log"), windowRule(log, 3, 3600, 7200));
  ASSERT_TRUE(m->follows([&](const std::string& ip) { appendFile(log, failed(ip, 3)); }));
  auto both = [&] {
    Lines ips{m->next(), m->next()};
    std::sort(ips.begin(), ips.end());
    return ips;
  };

  // Appended: two lines are not enough, three are.
  appendFile(log, failed("10.0.0.2", 2));
  appendFile(log, failed("10.0.0.3", 3));
  EXPECT_EQ(m->next(), "10.0.0.3");

  // A line whose writer has not finished it when the rule reads is counted
  // once it is whole: its address cut short must not be taken.
  appendFile(log, failed("10.0.0.31", 2));
  const std::string line = failed("10.0.0.31", 1);
  const size_t cut = line.find("10.0.0.3") + 8;
  appendFile(log, line.substr(0, cut));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  appendFile(log, line.substr(cut));
  EXPECT_EQ(m->next(), "10.0.0.31");

  // Renamed away with lines written to it at the last moment, a new file
  // in its place: both are read.
  appendFile(log, failed("10.0.0.4", 3));
  ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
  writeFile(log, std::string(2000, 'x') + "\n" + failed("10.0.0.5", 3));
  EXPECT_EQ(both(), (Lines{"10.0.0.4", "10.0.0.5"}));

  // Truncated in place, then written again (less than it held): read from
  // its start.
  writeFile(log, "");
  appendFile(log, failed("10.0.0.6", 3));
  EXPECT_EQ(m->next(), "10.0.0.6");

  // Replaced by a file renamed over it.
  writeFile(dir.file("next"), failed("10.0.0.7", 3));
  ASSERT_EQ(rename(dir.file("next").c_str(), log.c_str()), 0);
  EXPECT_EQ(m->next(), "10.0.0.7");

  // Deleted, and back a moment later: read in full, no Warn within the interval.
  ASSERT_EQ(unlink(log.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  writeFile(log, failed("10.0.0.8", 3));
  EXPECT_EQ(m->next(), "10.0.0.8");

  EXPECT_EQ(m->queue->size(), 0u);
  const Lines lines = logLines(m->logfile);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO |Open logfile " + log), 5);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO |Close logfile " + log), 4);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("WARN"); }),
            0);
}

// A line whose writer has not finished it (the address cut short) is held
// whatever else wakes the rule before the rest comes: only the whole
// address is counted.
TEST(LineTime, UnfinishedLineIsHeldWhateverWakesTheRule) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& dir, const std::string& log)> wake;
  };
  const Case cases[] = {
      {"a new file beside the log",
       [](const TempDir& dir, const std::string&) { writeFile(dir.file("other.log"), "x\n"); }},
      {"a touch of the log",
       [](const TempDir&, const std::string& log) {
         ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), nullptr, 0), 0);
       }},
      {"a burst of files",
       [](const TempDir& dir, const std::string&) {
         for (int i = 0; i < 50; ++i) writeFile(dir.file("burst" + std::to_string(i)), "");
       }},
  };
  const std::string line = "sshd[7]: Failed password for root from 10.40.0.77 port 22 ssh2\n";
  const size_t cut = line.find("10.40.0.7") + 9;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.file("auth.log");
    writeFile(log, "");
    testsupport::PauseCountingMonitor m(dir.file("ulvo.log"), windowRule(log, 1, 3600, 7200));
    ASSERT_TRUE(m.pausedAfter(0));  // opened, nothing to skip
    int n = m.begun();
    appendFile(log, line.substr(0, cut));
    ASSERT_TRUE(m.pausedAfter(n));  // read, the piece held
    n = m.begun();
    c.wake(dir, log);
    ASSERT_TRUE(m.pausedAfter(n));  // woken, and read again
    appendFile(log, line.substr(cut));
    EXPECT_EQ(m.next(), "10.40.0.77");
    EXPECT_EQ(m.queue.size(), 0u);
  }
}

namespace {

// Writes text to a file with bare system calls: in a child forked from
// threads, before it becomes a program of its own.
bool put(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  ::close(fd);
  return done;
}

// In a forked child: enters a user namespace of its own that allows two
// inotify instances, and runs this test program again there (a fresh
// process, where threads can start) with the child's part to do; exits 77
// when no such namespace can be had.
[[noreturn]] void reexecWithTwoInotifyInstances(const std::string& dir, int out) {
  if (unshare(CLONE_NEWUSER) != 0) _exit(77);
  put("/proc/self/setgroups", "deny");
  put("/proc/self/uid_map", "0 0 1");
  put("/proc/self/gid_map", "0 0 1");
  if (!put("/proc/sys/user/max_inotify_instances", "2")) _exit(77);
  const std::string part = dir + " " + std::to_string(out);
  setenv("ULVO_TEST_INOTIFY_CHILD", part.c_str(), 1);
  const int null = ::open("/dev/null", O_WRONLY);
  dup2(null, 1);
  execl("/proc/self/exe", "logmonitor_test",
        "--gtest_filter=LineTime.RulesBeyondTheInotifyInstancesSayTheyReadPerInterval", nullptr);
  _exit(1);
}

// The child's part: runs four rules with findtime, each over its own file
// in dir, until each has caught its offender; writes each rule's name and
// readsPerInterval to out.
int runBeyondTheInotifyLimit(const std::string& dir, int out) {
  common::ReportQueue queue;
  logging::Logger logger;
  logging::openLog(logger, dir + "/ulvo.log", 4);
  common::Stop stop;
  monitor::RuleHealth health[4];
  std::vector<std::thread> threads;
  std::vector<conf::LogfileRule> rules;
  for (int i = 0; i < 4; ++i) {
    rules.push_back(windowRule(dir + "/auth" + std::to_string(i) + ".log", 1, 1, 60));
    rules.back().Name = "auth" + std::to_string(i);
    writeFile(rules.back().LogPath, "");
    threads.emplace_back(monitor::runLogMonitor, rules.back(), std::ref(queue), std::cref(logger),
                         std::cref(stop), &health[i]);
  }
  // Offends against every rule until each has caught it.
  std::set<std::string> caught;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (caught.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    for (const conf::LogfileRule& r : rules) {
      if (!caught.count(r.Name)) appendFile(r.LogPath, failed("10.0.0.1", 1));
    }
    auto item = queue.takeUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    while (item && item->report) {
      caught.insert(item->report->rule);
      item = queue.takeUntil(std::chrono::steady_clock::now());
    }
  }
  stop.request();
  for (std::thread& t : threads) t.join();
  std::string report;
  for (int i = 0; i < 4; ++i) {
    report += rules[i].Name + (caught.count(rules[i].Name) ? " caught " : " missed ") +
              std::to_string(health[i].readsPerInterval.load()) + "\n";
  }
  return ::write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
}

}  // namespace

// More rules with findtime than inotify instances to be had: each rule
// that falls back to reading once every interval says so and its health
// shows it; it still catches its offender.
TEST(LineTime, RulesBeyondTheInotifyInstancesSayTheyReadPerInterval) {
  if (const char* part = std::getenv("ULVO_TEST_INOTIFY_CHILD")) {
    const std::string dir(part, std::strchr(part, ' '));
    _exit(runBeyondTheInotifyLimit(dir, std::atoi(std::strchr(part, ' ') + 1)));
  }
  TempDir dir;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) reexecWithTwoInotifyInstances(dir.path, out[1]);
  close(out[1]);
  std::string report;
  char chunk[256];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) report.append(chunk, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace with an inotify limit";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // Which two rules got an instance depends on their threads' start.
  Lines fellBack, warned;
  for (const std::string& l : testsupport::splitLines(report)) {
    EXPECT_NE(l.find(" caught "), std::string::npos) << l;
    if (l.ends_with(" 1")) fellBack.push_back(l.substr(0, l.find(' ')));
  }
  EXPECT_EQ(fellBack.size(), 2u) << report;
  for (const std::string& l : logLines(dir.file("ulvo.log"))) {
    if (!l.starts_with("WARN")) continue;
    const std::string rule = l.substr(l.find('"') + 1, 5);
    warned.push_back(rule);
    EXPECT_EQ(l, "WARN |Rule \"" + rule + "\" cannot follow logfile " + dir.file(rule + ".log") +
                     " as it grows (inotify: Too many open files): reading it once every 1 s");
  }
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned, fellBack);
}

// An attacker using a new address of its /64 for every attempt: with an
// IPv6 prefix of 64 its lines count as the network the blocker blocks, and
// the address of the line that reached timesmax is queued.
TEST(IPv6Prefix, AddressesRotatedWithinTheBlockedNetworkAddUp) {
  const std::pair<std::string, std::string> keys[] = {
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"10.0.0.1", "10.0.0.1"},
      {"::2", "::2"},          // its /64 holds the loopback address
      {"::", "::"},            // unspecified
      {"ff02::1", "ff02::1"},  // multicast
  };
  for (const auto& [address, key] : keys) EXPECT_EQ(monitor::countedKey(address, 64), key);
  EXPECT_EQ(monitor::countedKey("2001:db8:1:2::5", 128), "2001:db8:1:2::5");

  auto rule = [](int64_t prefix, int64_t findTime) {
    conf::LogfileRule r = windowRule("", 3, 2, findTime);
    r.IP = "from ([0-9A-Fa-f:.]+)";
    r.IPv6Prefix = prefix;
    return r;
  };
  auto from = [](const std::string& ip) { return "Failed password from " + ip + "\n"; };

  // One attempt per read, each from a new address.
  for (int64_t prefix : {64, 128}) {
    SCOPED_TRACE("prefix " + std::to_string(prefix));
    TempDir dir;
    conf::LogfileRule r = rule(prefix, 600);
    r.LogPath = dir.file("auth.log");
    writeFile(r.LogPath, "");
    Monitor* m = new Monitor(dir, r, 5);
    Stepper& s = *m->stepper;
    ASSERT_TRUE(s.waitPaused(1));
    for (int attempt = 1; attempt <= 5; ++attempt) {
      appendFile(r.LogPath, from("2001:db8:1:2::" + std::to_string(attempt)));
      ASSERT_TRUE(s.step());
      EXPECT_EQ(m->takeAll(), prefix == 64 && attempt == 3 ? Lines{"2001:db8:1:2::3"} : Lines{})
          << "attempt " << attempt;
    }
  }

  // Per pass the same, any spelling; loopback, unspecified and multicast
  // addresses count alone.
  TempDir dir;
  conf::LogfileRule r = rule(64, 0);
  r.LogPath = dir.file("auth.log");
  writeFile(r.LogPath, "");
  Monitor* m = new Monitor(dir, r, 5);
  Stepper& s = *m->stepper;
  ASSERT_TRUE(s.waitPaused(1));
  appendFile(r.LogPath, from("::1") + from("::2") + from("::") + from("ff02::1") + from("ff02::2") +
                            from("ff02::3") + from("2001:db8:1:2::a") +
                            from("2001:DB8:1:2:0:0:0:b") + from("2001:db8:1:2::c"));
  ASSERT_TRUE(s.step());
  EXPECT_EQ(m->takeAll(), Lines{"2001:db8:1:2::c"});
  EXPECT_EQ(putLines(m->logfile),
            Lines{"DEBUG|Put bad ip 2001:db8:1:2::c in queue. Counter per interval 3"});
}

namespace {

// The Warn and Info lines about a rule's silence, in order.
Lines silenceLines(const std::string& logfile) {
  Lines found;
  for (const std::string& l : logLines(logfile))
    if (l.find("read nothing") != std::string::npos || l.find("reads again") != std::string::npos)
      found.push_back(l);
  return found;
}

}  // namespace

// A rule that has read nothing for its silentafter is said silent once,
// from its start and from its last read, until it reads again; its health
// tells since when. silentafter 0 never says it.
TEST(LogMonitor, SilentRuleIsReportedOnceUntilItReadsAgain) {
  TempDir dir;
  const std::string log = dir.file("auth.log");  // missing at first
  conf::LogfileRule rule{"auth", log, "Failed", "", kDefaultIP, 3, 7, true};
  rule.SilentAfter = 20;
  Monitor* m = new Monitor(dir, rule);
  Stepper& s = *m->stepper;
  const std::string silent = "WARN |Rule \"auth\" has read nothing from " + log +
                             " for 20 seconds (<silentafter>): check that the service logs there";
  const std::string again = "INFO |Rule \"auth\" reads again from " + log;
  auto silentSince = [&] { return m->health->silentSince.load(); };

  ASSERT_TRUE(s.waitPaused(1));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.step());  // 14 seconds on
  EXPECT_EQ(silenceLines(m->logfile), Lines{});
  EXPECT_EQ(silentSince(), 0);
  ASSERT_TRUE(s.step());  // 21
  EXPECT_EQ(silenceLines(m->logfile), Lines{silent});
  EXPECT_GT(silentSince(), 0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.step());
  EXPECT_EQ(silenceLines(m->logfile), Lines{silent}) << "said once";

  writeFile(log, "");
  ASSERT_TRUE(s.step());  // opened, nothing read yet
  appendFile(log, "a line\n");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(silenceLines(m->logfile), (Lines{silent, again}));
  EXPECT_EQ(silentSince(), 0);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.step());
  EXPECT_EQ(silenceLines(m->logfile), (Lines{silent, again}));
  ASSERT_TRUE(s.step());  // 21 seconds since the last read
  EXPECT_EQ(silenceLines(m->logfile), (Lines{silent, again, silent}));

  TempDir other;
  rule.SilentAfter = 0;
  Monitor* never = new Monitor(other, rule);
  ASSERT_TRUE(never->stepper->waitPaused(1));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(never->stepper->step());
  EXPECT_EQ(silenceLines(never->logfile), Lines{});
  EXPECT_EQ(never->health->silentSince.load(), 0);
}
