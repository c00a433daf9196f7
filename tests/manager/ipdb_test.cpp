/*
 * Runs the ban table's load and save against real files in a temporary directory and compares the
 * records, the exact log lines and the bytes on disk. Text goes in through writeFile, becomes a
 * Table in loadTable, and goes back out through saveTable; a load or save that fails hands back an
 * error text, which the helpers turn into the Fatal line expected of the daemon. Further tests
 * cover number parsing, date-time texts, the shared storage of rule names and host names, and the
 * block times. Several tests change process-wide state such as the umask or TZ and must put it
 * back, because later tests run in the same process.
 */
#include "manager/ipdb.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/lines.h"
#include "common/number.h"
#include "manager/datetime.h"
#include "manager/manager.h"
#include "support/support.h"

using manager::IPRecord;
using manager::RecordTexts;
using manager::Table;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::unstampLines;
using testsupport::writeFile;

namespace {

// The eight fields in file order: address, first and last date-time, last time as Unix seconds,
// counter, blocked, rule, host name. The seconds are the same instant as the last date-time. There
// is no line end, so each test adds the one it needs.
const std::string kLine =
    "198.51.100.23;2024-05-01T13:45:10+02:00;2024-05-02T08:01:33+02:00;1714629693;2;false;"
    "Unknown rule;-";

using Entry = Table::value_type;  // an address and its record

// Compares date-times, rule and host name through their accessors, so two records are equal when
// they would show the same texts, however those are stored. The tests call it inside EXPECT_TRUE
// because EXPECT_EQ would look for the operator from within gtest's templates, where one in this
// unnamed namespace is not found.
bool operator==(const IPRecord& a, const IPRecord& b) {
  return firstdt(a) == firstdt(b) && lastdt(a) == lastdt(b) && a.lastts == b.lastts &&
         a.counter == b.counter && a.blocked == b.blocked && rule(a) == rule(b) &&
         hostname(a) == hostname(b);
}

// Date-times and timestamp are fixed to those of kLine; a test that needs others changes them on
// the result afterwards.
Entry record(std::string ip, int64_t counter, bool blocked, std::string rule,
             std::string hostname) {
  return {ip, manager::makeRecord("2024-05-01T13:45:10+02:00", "2024-05-02T08:01:33+02:00",
                                  1714629693, counter, blocked, rule, hostname)};
}

// Sorted because readdir promises no order, so callers have to sort what they expect as well.
// Hidden names stay in, which lets a leftover temporary file show up whatever it is called.
std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. After a failed
// stat the zeroed struct makes the result 0, on top of the recorded failure.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
struct ScopedUmask {
  // umask can only be read by setting it, so the one call both installs the new mask and yields
  // the old one for the destructor.
  explicit ScopedUmask(mode_t m) : old(umask(m)) {}
  ~ScopedUmask() { umask(old); }
  mode_t old;
};

// gtest builds a new fixture for each test, so directory, log and table start empty every time.
// Members are destroyed in reverse order, so the logger goes before the directory that holds its
// file.
class IpdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::openLog(logger, dir.file("log"), 5);
    // Only the path is set here. The file does not exist until a test writes it, or a load or save
    // creates it.
    csv = dir.file("ipdb.csv");
  }

  // Reads the whole file again on each call, so lines pile up over a test. Loops over cases empty
  // the log first, to see just their own lines.
  std::vector<std::string> log() { return unstampLines(readFile(dir.file("log"))); }

  // Loads content that the load refuses; returns the log it left and
  // then the Fatal line the daemon would write.
  std::vector<std::string> fatalLoad(const std::string& content) {
    writeFile(csv, content);
    common::Result<Table> r = manager::loadTable(csv, logger);
    EXPECT_FALSE(r.ok());
    std::vector<std::string> lines = log();
    // loadTable returns its error and does not log it as fatal, so the line is added by hand. It
    // is therefore the last one, and callers look at back().
    lines.push_back("FATAL|" + r.error());
    return lines;
  }
  // A load that must succeed.
  Table load(const std::string& path) {
    // Uses EXPECT since gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a failure the caller gets an empty table, and its own checks on size or address fail
    // next.
    common::Result<Table> r = manager::loadTable(path, logger);
    EXPECT_EQ(r.error(), "");
    return r.ok() ? std::move(r).value() : Table{};
  }
  // A save that must succeed.
  void save(const std::string& requestor, const std::string& path) {
    // An empty error text stands for success.
    EXPECT_EQ(manager::saveTable(table, requestor, path, logger).error(), "");
  }
  // The Fatal line of a save that must fail.
  std::string failedSave(const std::string& path) {
    return "FATAL|" + manager::saveTable(table, "Blocker", path, logger).error();
  }

  TempDir dir;
  logging::Logger logger;
  std::string csv;
  Table table;
};

// The mode shows that the umask is honoured: 0666 with 027 taken away is 0640. A missing file
// counts as an empty database, with neither an error nor a log line.
TEST_F(IpdbTest, MissingFileIsCreatedEmptyWithUmaskApplied) {
  ScopedUmask mask(027);
  Table t = load(csv);
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(readFile(csv), "");
  EXPECT_EQ(modeOf(csv), 0640u);
  EXPECT_TRUE(log().empty());
}

// Soft errors are those where the record is kept with a substitute value and an ERROR line is
// logged: counter 1, blocked true, rule "Unknown rule". A counter or status that cannot be read
// thus leaves the address blocked, or on its first offence.
TEST_F(IpdbTest, LoadsValidFilesAndSoftErrors) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<Entry> records;
    std::vector<std::string> logLines;
  };
  const std::string a = "10.0.0.1;2024-05-01T13:45:10+02:00;2024-05-02T08:01:33+02:00;1714629693;";
  // The messages repeat the raw field, which is why an empty counter leaves two blanks in a row,
  // and so does " 3". In the case with three errors the log order is the field order: counter,
  // status, rule. The last case has two lines for one address and expects one record, holding the
  // values of the second line.
  std::vector<Case> cases = {
      {"empty file", "", {}, {}},
      {"example line", kLine + "\n", {record("198.51.100.23", 2, false, "Unknown rule", "-")}, {}},
      {"no final newline, CRLF",
       a + "1;true;\"ssh\";h1.example\r\n" + "10.0.0.2" + a.substr(8) + "+2;T;r;h2\r",
       {record("10.0.0.1", 1, true, "\"ssh\"", "h1.example"),
        record("10.0.0.2", 2, true, "r", "h2")},
       {}},
      {"numbers with sign", a + "-1;0;r;\n", {record("10.0.0.1", -1, false, "r", "")}, {}},
      {"bool spellings",
       a + "1;1;r;-\n10.0.0.2" + a.substr(8) + "1;F;r;-\n10.0.0.3" + a.substr(8) + "1;True;r;-\n" +
           "10.0.0.4" + a.substr(8) + "1;FALSE;r;-\n",
       {record("10.0.0.1", 1, true, "r", "-"), record("10.0.0.2", 1, false, "r", "-"),
        record("10.0.0.3", 1, true, "r", "-"), record("10.0.0.4", 1, false, "r", "-")},
       {}},
      {"three soft errors on one line, in order",
       a + "abc;yes;;-\n",
       {record("10.0.0.1", 1, true, "Unknown rule", "-")},
       {"ERROR|Database contains invalid counter abc ip 10.0.0.1 Set counter 1. Line 1",
        "ERROR|Database contains invalid blocking status rule ip 10.0.0.1. Set true. Line 1",
        "ERROR|Database contains empty rule ip 10.0.0.1 Set \"Unknown rule\". Line 1"}},
      {"empty counter and counter with a blank",
       a + ";false;r;-\n10.0.0.2" + a.substr(8) + " 3;false;r;-\n",
       {record("10.0.0.1", 1, false, "r", "-"), record("10.0.0.2", 1, false, "r", "-")},
       {"ERROR|Database contains invalid counter  ip 10.0.0.1 Set counter 1. Line 1",
        "ERROR|Database contains invalid counter  3 ip 10.0.0.2 Set counter 1. Line 2"}},
      {"later line wins",
       a + "1;false;first;-\n" + a + "3;true;second;h\n",
       {record("10.0.0.1", 3, true, "second", "h")},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the lines of earlier cases would be compared again.
    writeFile(dir.file("log"), "");
    writeFile(csv, c.content);
    Table t = load(csv);
    // The loop below looks up just the expected addresses, so the size is what catches a record
    // too many.
    EXPECT_EQ(t.size(), c.records.size());
    for (const auto& [ip, want] : c.records) {
      // Stops here if the address is missing, because at() would throw.
      ASSERT_EQ(t.count(ip), 1u) << ip;
      EXPECT_TRUE(t.at(ip) == want) << manager::recordLine(ip, t.at(ip));
    }
    EXPECT_EQ(log(), c.logLines);
  }
}

// These errors refuse the whole load, unlike the soft ones. The messages are compared in full, so
// a change of wording in the loader has to be made here too.
TEST_F(IpdbTest, BadLinesEndTheProcessNamingTheLine) {
  // Three fields only: address and both date-times. The third case adds six more and so reports 9.
  const std::string ts = "10.0.0.1;2024-05-01T13:45:10+02:00;2024-05-02T08:01:33+02:00;";
  struct Case {
    std::string content;
    std::string fatal;
  };
  // An empty line still splits into one empty field, hence "Found 1", even as the last line of the
  // file. The timestamp gets no substitute as a bad counter does: a fraction, a leading blank, or
  // one more than the largest 64-bit value ends the load.
  std::vector<Case> cases = {
      {"\n", "Record in database contains invalid amound of fileds. Should be 8. Found 1. Line 1"},
      {kLine + "\n\n",
       "Record in database contains invalid amound of fileds. Should be 8. Found 1. Line 2"},
      {kLine + "\n" + ts + "1;1;false;a;b;-\n",
       "Record in database contains invalid amound of fileds. Should be 8. Found 9. Line 2"},
      {"10.0.0.1;;x;1;1;false;r;-\n",
       "Database contains empty first occurence data-time ip 10.0.0.1. Line 1"},
      {"10.0.0.1;x;;1;1;false;r;-\n",
       "Database contains empty last occurence data-time ip 10.0.0.1. Line 1"},
      {ts + "1714629693.5;1;false;r;-\n",
       "Database contains invalid timestamp 1714629693.5 ip 10.0.0.1. Line 1"},
      {ts + " 1714629693;1;false;r;-\n",
       "Database contains invalid timestamp  1714629693 ip 10.0.0.1. Line 1"},
      {ts + "9223372036854775808;1;false;r;-\n",
       "Database contains invalid timestamp 9223372036854775808 ip 10.0.0.1. Line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(dir.file("log"), "");
    std::vector<std::string> lines = fatalLoad(c.content);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "FATAL|" + c.fatal);
  }
}

TEST_F(IpdbTest, LineLengthLimitIsEnforcedNotTruncated) {
  // A line of exactly 65536 bytes with its "\n" loads ...
  std::string prefix = "10.0.0.1;2024-05-01T13:45:10+02:00;2024-05-02T08:01:33+02:00;1;1;false;r;";
  // The prefix has 73 bytes, so 65462 times 'h' makes 65535, and the line end brings the line to
  // 65536.
  std::string longest = prefix + std::string(65535 - prefix.size(), 'h');
  writeFile(csv, kLine + "\n" + longest + "\n");
  Table t = load(csv);
  ASSERT_EQ(t.size(), 2u);
  // The load keeps the long host name whole; cutting to kMaxField happens on save.
  EXPECT_EQ(hostname(t.at("10.0.0.1")).size(), 65535 - prefix.size());

  // ... one byte more ends the process rather than losing the records after it.
  std::vector<std::string> lines = fatalLoad(kLine + "\n" + longest + "h\n" + kLine + "\n");
  EXPECT_EQ(lines.back(), "FATAL|Database line 2 is longer than 65536 bytes");
  // Without a line end the text itself counts: 65535 + 2 = 65537 bytes, one over the limit. It is
  // now the first line, and the message says so.
  lines = fatalLoad(longest + "hh");
  EXPECT_EQ(lines.back(), "FATAL|Database line 1 is longer than 65536 bytes");
}

// Each call returns its error, so several problems can be checked in a row. The texts carry the
// path, and the system's reason where there was one.
TEST_F(IpdbTest, FileProblemsAreFatal) {
  // The load creates a missing file but not a missing directory, so this fails at the creating
  // step.
  std::string missingDir = dir.file("nodir/ipdb.csv");
  EXPECT_EQ(manager::loadTable(missingDir, logger).error(),
            "Failed create new csv file " + missingDir);

  // A directory opens for reading but cannot be read.
  std::string asDir = dir.file("isdir");
  ASSERT_EQ(mkdir(asDir.c_str(), 0755), 0);
  EXPECT_EQ(manager::loadTable(asDir, logger).error(),
            "Failed read csv file " + asDir + " Line 1 read " + asDir + ": is a directory");

  // Nor is anything else but a regular file read, and nothing waits.
  std::string fifo = dir.file("fifo.csv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a FIFO for reading blocks until a writer comes, and here none does. The guard
  // is set up before the load and stays until the end of the test, so it covers the /dev/null case
  // too.
  testsupport::HangGuard guard(20);
  EXPECT_EQ(manager::loadTable(fifo, logger).error(),
            "Failed open csv file " + fifo + " - not a regular file");
  // Reading /dev/null gives end of file at once, so without the check on the file type it would
  // pass for an empty database.
  EXPECT_EQ(manager::loadTable("/dev/null", logger).error(),
            "Failed open csv file /dev/null - not a regular file");
}

// Whatever the table holds (a hand-edited file, a long host name, a rule
// name from an older version), every line a save writes loads again.
TEST_F(IpdbTest, EveryLineWrittenLoadsAgain) {
  // The limit counts bytes, not characters, and holds for each text field by itself.
  const size_t max = manager::kMaxField;
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    const char* name;
    Entry rec;
    Entry loaded;  // what the save and a load make of it
  };
  auto rec = [](std::string rule, std::string host) {
    return record("10.0.0.1", 1, true, rule, host);
  };
  // The address is too long as well, so the table key itself changes through the save: the loaded
  // key is the cut one.
  Entry huge =
      record(std::string(70000, 'i'), 1, true, std::string(70000, 'r'), std::string(70000, 'h'));
  setFirstdt(huge.second, std::string(70000, 'd'));
  setLastdt(huge.second, std::string(70000, 'd'));
  Entry cut = record(std::string(max, 'i'), 1, true, std::string(max, 'r'), std::string(max, 'h'));
  setFirstdt(cut.second, std::string(max, 'd'));
  setLastdt(cut.second, std::string(max, 'd'));
  // The quoted rule of 70,000 bytes keeps its opening quote and loses the closing one, since the
  // cut falls before it. In the character case the rule is max - 1 bytes plus a three-byte
  // character: a cut at max would leave one byte of it, so the whole character goes. The host name
  // has two bytes of room before the limit and loses its character too, along with the "h" behind
  // it.
  const Case cases[] = {
      {"at the limit", rec(std::string(max, 'r'), std::string(max, 'h')),
       rec(std::string(max, 'r'), std::string(max, 'h'))},
      {"one byte over", rec(std::string(max + 1, 'r'), std::string(max + 1, 'h')),
       rec(std::string(max, 'r'), std::string(max, 'h'))},
      {"a rule name of 70,000 bytes", rec(logging::quote(std::string(70000, 'r')), "-"),
       rec(logging::quote(std::string(max - 1, 'r')).substr(0, max), "-")},
      {"not within a character",
       rec(std::string(max - 1, 'r') + euro, std::string(max - 2, 'h') + euro + "h"),
       rec(std::string(max - 1, 'r'), std::string(max - 2, 'h'))},
      {"every text field over", huge, cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table must hold just this record, as the file size checked below stands for the length
    // of one line.
    table.clear();
    table.insert(c.rec);
    save("Blocker", csv);
    Table t = load(csv);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.begin()->first, c.loaded.first);
    EXPECT_TRUE(t.begin()->second == c.loaded.second);
    EXPECT_LT(readFile(csv).size(), common::kMaxLine);
  }

  // The longest line the loader takes grows on save where its values are
  // written out in full ("" counter, "F", empty rule): still loadable.
  std::string prefix = "10.0.0.1;2024-05-01T13:45:10+02:00;2024-05-02T08:01:33+02:00;1;;F;;";
  writeFile(csv, prefix + std::string(65535 - prefix.size(), 'h') + "\n");
  table = load(csv);
  save("Reseter", csv);
  Table t = load(csv);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t.begin()->second == manager::makeRecord("2024-05-01T13:45:10+02:00",
                                                       "2024-05-02T08:01:33+02:00", 1, 1, false,
                                                       "Unknown rule", std::string(max, 'h')));
}

TEST_F(IpdbTest, StaleTemporaryFilesAreRemoved) {
  // A name is stale when the database name is followed by ".tmp-", digits, "-" and digits. The
  // number of the running process gives no protection, as the second name shows.
  const std::vector<std::string> stale = {"ipdb.csv.tmp-1234-0",
                                          "ipdb.csv.tmp-" + std::to_string(getpid()) + "-12"};
  // Near misses: a number missing, a letter among the digits, something after the last number,
  // another base name, and the database itself. Loosening the match would delete files that are
  // not the program's own.
  const std::vector<std::string> kept = {
      "ipdb.csv",          "ipdb.csv.tmp-1-",      "ipdb.csv.tmp--1",
      "ipdb.csv.tmp-x-1",  "ipdb.csv.tmp-1-1.bak", "other.csv.tmp-1-1",
      "ipdb.csv.tmp-1-1x", "ipdb.csv.tmp"};
  for (const std::string& name : stale) writeFile(dir.file(name), "x");
  for (const std::string& name : kept) writeFile(dir.file(name), "x");
  EXPECT_EQ(manager::removeStaleTemps(csv, logger), 2u);
  std::vector<std::string> want = kept;
  want.push_back("log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dirEntries(dir.path), want);
  // Both removals are summed up in one line, and the whole log is compared, so a line for each
  // file would fail.
  EXPECT_EQ(log(), std::vector<std::string>{"INFO |Removed 2 stale temporary files \"" + csv +
                                            ".tmp-*\""});

  // None: no line.
  EXPECT_EQ(manager::removeStaleTemps(csv, logger), 0u);
  EXPECT_EQ(log().size(), 1u);
}

// The whole text must be one decimal number with at most one sign; blanks, separators, other
// bases, fractions and exponents are refused. The smallest value has a digit part one above
// INT64_MAX, so it is valid only together with its minus sign.
TEST(ParseNumber, AcceptsOnlySignedDecimal64) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  std::vector<Case> cases = {
      {"0", true, 0},
      {"+2", true, 2},
      {"-1", true, -1},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1_000", false, 0},
      {"0x10", false, 0},
      {"1.5", false, 0},
      {"1e3", false, 0},
  };
  for (const Case& c : cases) {
    // A value no case expects, to show that a failed parse leaves the caller's variable alone.
    int64_t v = 12345;
    EXPECT_EQ(common::parseNumber(c.text, &v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
  }
}

TEST(Rfc3339, WholeSecondsWithLocalOffset) {
  const char* old = getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv gave.
  std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* want;
  };
  // POSIX zone strings count the offset westwards, so "EST5" gives -05:00 and "CET-1" gives
  // +01:00, which is +02:00 in May by the summer rule. An offset of zero is written as "Z".
  for (Case c : {Case{"UTC0", "2024-05-02T06:01:33Z"},
                 Case{"CET-1CEST,M3.5.0,M10.5.0/3", "2024-05-02T08:01:33+02:00"},
                 Case{"EST5", "2024-05-02T01:01:33-05:00"},
                 Case{"<+0530>-5:30", "2024-05-02T11:31:33+05:30"}}) {
    setenv("TZ", c.tz, 1);
    tzset();
    // EXPECT goes on after a failure, so the code below that restores TZ is always reached.
    EXPECT_EQ(manager::rfc3339(1714629693), c.want) << c.tz;
  }
  // An unset TZ and an empty one mean different things to the C library, so an unset one is
  // removed again and not set to "".
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// Sets TZ for one test and puts the old value back.
struct ScopedZone {
  // The initialisers run in the order of the members, so had is known when old is filled, and the
  // old value is copied before set() overwrites it.
  explicit ScopedZone(const char* tz) : had(getenv("TZ") != nullptr), old(had ? getenv("TZ") : "") {
    set(tz);
  }
  ~ScopedZone() {
    if (had)
      set(old.c_str());
    else
      unsetenv("TZ"), tzset();
  }
  // Static, so that a test can switch zones as often as it likes while one ScopedZone object looks
  // after restoring the first value. tzset makes the C library take up the new TZ.
  static void set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  bool had;
  std::string old;
};

// What the daemon wrote in one zone is written back byte for byte after the
// machine moved to another, and a record keeps it as its instant.
TEST_F(IpdbTest, DateTimesRoundTripWhateverTheZoneIsNow) {
  // The zone named here hardly matters, since the loops set their own; the object is there to
  // restore TZ, also when an ASSERT leaves the test early.
  ScopedZone zone("UTC");
  // Around the DST changes in Berlin and St. John's, and a plain day.
  const int64_t instants[] = {1711846799, 1711846800, 1711850400, 1729990799,
                              1729990800, 1729994400, 1710048599, 1710048600,
                              1730603000, 1714629693, 0};
  for (const char* tz : {"Europe/Berlin", "UTC", "Asia/Kolkata", "America/St_Johns"}) {
    SCOPED_TRACE(tz);
    ScopedZone::set(tz);
    std::string content;
    std::vector<std::string> texts;
    for (size_t i = 0; i < std::size(instants); ++i) {
      // Written in the zone of the outer loop; the inner loop then reads it in others, as after a
      // move of the machine.
      texts.push_back(manager::rfc3339(instants[i]));
      content += "10.0.0." + std::to_string(i) + ";" + texts.back() + ";" + texts.back() + ";" +
                 std::to_string(instants[i]) + ";1;true;r;-\n";
    }
    writeFile(csv, content);
    for (const char* now : {"Pacific/Chatham", "UTC", "America/St_Johns"}) {
      ScopedZone::set(now);
      Table t = load(csv);
      ASSERT_EQ(t.size(), std::size(instants));
      for (size_t i = 0; i < std::size(instants); ++i) {
        const IPRecord& rec = t.at("10.0.0." + std::to_string(i));
        // The instant must come from the offset in the text and not from the current zone.
        EXPECT_EQ(rec.first, instants[i]) << texts[i];
        // First and last are the same here, and last is held as a distance from first.
        EXPECT_EQ(rec.lastDelta, 0) << texts[i];
        // Null means that no text is stored. The next check passes only if the text can be rebuilt
        // from the numbers, original offset included.
        EXPECT_EQ(rec.texts.get(RecordTexts::kLast).data(), nullptr) << texts[i];
        EXPECT_EQ(lastdt(rec), texts[i]);
      }
      table = t;
      // Saved under another name, so that csv keeps the text of the outer zone for the next pass
      // of this loop.
      save("Blocker", dir.file("again.csv"));
      std::vector<std::string> want = testsupport::splitLines(content),
                               got = testsupport::splitLines(readFile(dir.file("again.csv")));
      // The order of lines in the file is not part of the check, so both sides are sorted.
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "now in " << now;
    }
  }
}

// Every date-time rfc3339 can write from year 0 to 9999, in a zone with
// whole minutes and one with seconds in its old offsets (Berlin before 1893).
TEST(DateTime, CanonicalTextsOfAllYearsRoundTrip) {
  ScopedZone zone("UTC");
  // 0000-01-02 .. 9999-12-30 23:59:59 UTC: four-digit years in every zone.
  const int64_t lo = -62167219200 + 86400, hi = 253402300799 - 86400;
  uint64_t x = 12345;
  // The ends of the range, the seconds around the epoch and some chosen days are always tested,
  // whatever the generator yields.
  std::vector<int64_t> instants = {lo, hi, 951782400, 951868800, 4107542400, -1, 0, 68169600};
  for (int i = 0; i < 20000; ++i) {
    // A fixed start value gives the same instants on each run, so a failure can be repeated. The
    // multiplication overflows on purpose; unsigned arithmetic wraps around.
    x = x * 6364136223846793005u + 1442695040888963407u;
    // The lowest bits of such a generator repeat after short periods, so they are shifted out
    // before the remainder is taken.
    instants.push_back(lo + static_cast<int64_t>((x >> 11) % static_cast<uint64_t>(hi - lo)));
  }
  for (const char* tz : {"UTC", "Europe/Berlin"}) {
    ScopedZone::set(tz);
    for (int64_t t : instants) {
      const std::string text = manager::rfc3339(t);
      std::optional<manager::DateTime> dt = manager::parseDateTime(text);
      ASSERT_TRUE(dt) << text;
      // Berlin's old offset has seconds, which the text cannot express, so there the parsed
      // instant may differ from t. The text itself must still come back unchanged in both zones.
      if (std::string(tz) == "UTC") {
        EXPECT_EQ(dt->seconds, t) << text;
      }
      std::string out;
      manager::appendDateTime(out, *dt);
      ASSERT_EQ(out, text) << t << " " << tz;
    }
  }
}

// A date-time text that is not in exactly that form is kept as it was; one
// that is costs the record no text.
TEST_F(IpdbTest, OddDateTimeTextsAreKeptAsTheyAre) {
  struct Case {
    std::string text;
    bool canonical;
  };
  // A text is canonical when writing the parsed value gives the same bytes back. That is why
  // "+00:00" and "-00:00" are not, while "-00:01" is, and why an offset may go up to 99:59 but not
  // to 02:60. Days are checked against the calendar: 2000 has a 29 February, 1900 does not.
  const Case cases[] = {
      {"2024-05-01T13:45:10+02:00", true},
      {"2024-05-01T13:45:10Z", true},
      {"2024-05-01T13:45:10-03:30", true},
      {"0000-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59+99:59", true},
      {"2024-02-29T12:00:00Z", true},
      {"2000-02-29T12:00:00-00:01", true},
      {"yesterday", false},
      {"x", false},
      {" ", false},
      {"2024-05-01t13:45:10Z", false},
      {"2024-05-01T13:45:10z", false},
      {"2024-05-01 13:45:10Z", false},
      {"2024-05-01T13:45:10.5Z", false},
      {"2024-05-01T13:45:10", false},
      {"2024-05-01T13:45:10+0200", false},
      {"2024-05-01T13:45:10+02:00 ", false},
      {" 2024-05-01T13:45:10Z", false},
      {"2024-05-01T13:45:10+00:00", false},  // written as "Z"
      {"2024-05-01T13:45:10-00:00", false},
      {"2024-05-01T13:45:10+02:60", false},
      {"2024-05-01T13:45:10*02:00", false},
      {"2023-02-29T12:00:00Z", false},
      {"1900-02-29T12:00:00Z", false},
      {"2024-04-31T12:00:00Z", false},
      {"2024-13-01T12:00:00Z", false},
      {"2024-00-01T12:00:00Z", false},
      {"2024-05-00T12:00:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T13:60:10Z", false},
      {"2024-05-01T13:45:60Z", false},  // a leap second
      {"+2024-05-01T13:45:10", false},
      {"2024-5-01T13:45:10+02:00", false},
      {"2024-05-01T13:45:1a+02:00", false},
      {"\xef\xbc\x92\x30\x32\x34-05-01T13:45:10Z", false},
  };
  std::string content;
  for (size_t i = 0; i < std::size(cases); ++i)
    content += "10.0.1." + std::to_string(i) + ";" + cases[i].text + ";" + cases[i].text +
               ";1;1;false;r;-\n";
  writeFile(csv, content);
  // The loader refuses an empty date-time only, so even a single blank gets through and has to be
  // kept.
  table = load(csv);
  ASSERT_EQ(table.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    const IPRecord& rec = table.at("10.0.1." + std::to_string(i));
    EXPECT_EQ(firstdt(rec), cases[i].text);
    EXPECT_EQ(lastdt(rec), cases[i].text);
    EXPECT_EQ(manager::parseDateTime(cases[i].text).has_value(), cases[i].canonical);
    // A stored text exists just for the odd ones; this is what keeps ordinary records small.
    EXPECT_EQ(rec.texts.get(RecordTexts::kFirst).data() == nullptr, cases[i].canonical);
  }
  save("Blocker", csv);
  std::vector<std::string> want = testsupport::splitLines(content),
                           got = testsupport::splitLines(readFile(csv));
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // Setting a date-time replaces the odd text, and the other one stays.
  IPRecord rec = table.at("10.0.1.7");  // "yesterday"
  // The address ends in the position of "yesterday" in cases: seven canonical entries, 0 to 6,
  // come before it. Adding a case ahead of it moves the number.
  setLastdt(rec, "2024-05-01T13:45:10Z");
  EXPECT_EQ(firstdt(rec), "yesterday");
  EXPECT_EQ(lastdt(rec), "2024-05-01T13:45:10Z");
  setFirstdt(rec, "2024-05-01T13:45:10+02:00");
  EXPECT_EQ(rec.texts.get(RecordTexts::kFirst).data(), nullptr);
  EXPECT_EQ(firstdt(rec), "2024-05-01T13:45:10+02:00");

  // The latest offence is kept as seconds after the first: more than 68
  // years apart, in either order of setting, it stays the same text.
  const std::string last = "2024-05-01T13:45:10+02:00";
  // A signed 32-bit count of seconds reaches about 68 years. The two values lie about 124 years
  // before and 76 years after the last date-time, so the distance is too large in both directions.
  for (const char* first : {"1900-01-01T00:00:00Z", "2100-01-01T00:00:00-01:00"}) {
    SCOPED_TRACE(first);
    IPRecord far = manager::makeRecord(first, last, 1, 1, true, "r", "-");
    EXPECT_EQ(firstdt(far), first);
    EXPECT_EQ(lastdt(far), last);
    IPRecord moved = manager::makeRecord("2024-01-01T00:00:00Z", last, 1, 1, true, "r", "-");
    // Last is held relative to first, so moving first has to work last out anew or it would shift
    // along.
    setFirstdt(moved, first);
    EXPECT_EQ(firstdt(moved), first);
    EXPECT_EQ(lastdt(moved), last);
    // Back within reach of 68 years, last must still read the same.
    setFirstdt(moved, "2024-05-01T00:00:00Z");
    EXPECT_EQ(lastdt(moved), last);
  }
}

// Host names: "-" is no text at all, others (an empty one too) are kept
// with the odd date-times in the record's one block, each slot apart.
TEST(RecordTexts, HostNamesAndOddTextsShareOneBlock) {
  IPRecord rec =
      manager::makeRecord("2024-05-01T13:45:10Z", "2024-05-01T13:45:10Z", 1, 1, true, "r", "-");
  EXPECT_EQ(hostname(rec), "-");
  // The "-" above is supplied by the accessor, as nothing is stored for it.
  EXPECT_EQ(rec.texts.get(RecordTexts::kHost).data(), nullptr);
  struct Step {
    const char* host;
    const char* first;
  };
  // The same record goes through all steps, so each one starts from what the step before left
  // behind: texts appear, shrink to empty, and vanish beside one another. An empty text is a value
  // of its own and must not turn into "-".
  for (Step s : {Step{"mail.example.org", "2024-05-01T13:45:10Z"}, Step{"", "2024-05-01T13:45:10Z"},
                 Step{"", "odd"}, Step{"h", ""}, Step{"-", "odd first"},
                 Step{"-", "2024-05-01T13:45:10Z"}, Step{"x.example", "2024-05-01T13:45:10Z"}}) {
    SCOPED_TRACE(std::string(s.host) + "|" + s.first);
    setHostname(rec, s.host);
    setFirstdt(rec, s.first);
    EXPECT_EQ(hostname(rec), s.host);
    EXPECT_EQ(firstdt(rec), s.first);
    // Last is never set in the loop, so a change here means that one slot has spilled into
    // another, or that moving first has shifted it.
    EXPECT_EQ(lastdt(rec), "2024-05-01T13:45:10Z");
    // The copy must carry the stored texts as well as the numbers.
    IPRecord copy = rec;
    EXPECT_EQ(manager::recordLine("10.0.0.1", copy), manager::recordLine("10.0.0.1", rec));
  }
  // Going back to "-" must give up the stored host name and not keep it as a one-character text.
  setHostname(rec, "-");
  EXPECT_EQ(rec.texts.get(RecordTexts::kHost).data(), nullptr);
  EXPECT_EQ(rec.texts.get(RecordTexts::kLast).data(), nullptr);
}

// The records share each rule name; the name goes with its last record,
// whether erased, cleared, renamed or dropped with a failed load.
TEST_F(IpdbTest, RuleNamesAreSharedAndFreedWithTheirLastRecord) {
  // Interning a name that is already there does not raise the count, so an unchanged count means
  // that it was held. The probe holds a reference itself, but only until the lambda returns, so
  // asking does not keep a name alive.
  auto held = [](std::string_view name) {
    const size_t before = manager::internedRules();
    manager::RuleRef probe = manager::internRule(name);
    return manager::internedRules() == before;
  };
  // Other holders in the process may have names of their own, so all counts are taken relative to
  // this one.
  const size_t base = manager::internedRules();
  writeFile(csv,
            "10.0.0.1;x;y;5;1;false;\"unusual a\";-\n"
            "10.0.0.2;x;y;5;1;false;\"unusual a\";-\n"
            "10.0.0.3;x;y;5;1;false;\"unusual b\";-\n");
  table = load(csv);
  EXPECT_EQ(manager::internedRules(), base + 2);
  // Compares addresses, not contents: both records must refer to the same string.
  EXPECT_EQ(&rule(table.at("10.0.0.1")), &rule(table.at("10.0.0.2")));  // one copy
  EXPECT_TRUE(held("\"unusual a\""));

  table.erase("10.0.0.1");
  EXPECT_TRUE(held("\"unusual a\""));
  IPRecord kept = table.at("10.0.0.2");  // a copy holds it as well
  table.erase("10.0.0.2");
  EXPECT_EQ(manager::internedRules(), base + 2);
  // Overwriting the copy drops the last reference to the first name, which leaves the one of
  // 10.0.0.3.
  kept = IPRecord{};
  EXPECT_EQ(manager::internedRules(), base + 1);
  EXPECT_FALSE(held("\"unusual a\""));

  setRule(table.at("10.0.0.3"), "\"unusual c\"");
  // The old name went with its only record and the new one came in, so the count stays the same.
  EXPECT_EQ(manager::internedRules(), base + 1);
  EXPECT_EQ(rule(table.at("10.0.0.3")), "\"unusual c\"");
  table.clear();
  EXPECT_EQ(manager::internedRules(), base);

  // A load that fails half way keeps nothing.
  fatalLoad("10.0.0.1;x;y;5;1;false;\"unusual d\";-\nbad\n");
  // The first line had already made a record with a new rule name when "bad" ended the load; the
  // unfinished table must release that name.
  EXPECT_EQ(manager::internedRules(), base);
}

TEST(GetBlockTime, Schedule) {
  EXPECT_EQ(manager::blockTime(1), 3600);
  EXPECT_EQ(manager::blockTime(2), 86400);
  // Seconds: an hour, a day, then a week. Any counter here other than 1 or 2 gets the week,
  // including zero and a negative one, which a hand-edited file may contain.
  for (int64_t c : {0, 3, -5, 100}) EXPECT_EQ(manager::blockTime(c), 604800) << c;
}

TEST_F(IpdbTest, SaveThenLoadGivesEqualRecords) {
  // Extreme and odd values that must survive: the largest counter, a negative one, an empty host
  // name next to "-", a blank within a host name, and addresses with colons and a slash, which do
  // not clash with the semicolon between fields.
  std::vector<Entry> recs = {record("10.0.0.1", 1, true, "\"ssh\"", "-"),
                             record("10.0.0.2", -3, false, "\"web log\"", ""),
                             record("10.0.0.3", INT64_MAX, true, "r", "a b.example"),
                             // IPv6 offenders, one blocked with its /64, in the same fields.
                             record("2001:db8::1", 1, true, "\"trap\"", "six.example.net"),
                             record("2001:db8:1:2::/64", 2, true, "\"ssh\"", "-")};
  // Set afterwards because record() has a fixed timestamp. The date-time texts stay as they are;
  // the save does not work them out from this number.
  recs[2].second.lastts = INT64_MIN;
  for (const Entry& r : recs) table.insert(r);

  save("Blocker", csv);
  EXPECT_EQ(log().back(), "DEBUG|Blocker save in \"" + csv + "\" 5 records");
  EXPECT_NE(
      readFile(csv).find("2001:db8:1:2::/64;2024-05-01T13:45:10+02:00;2024-05-02T08:01:33+02:00;"
                         "1714629693;2;true;\"ssh\";-\n"),
      std::string::npos);
  EXPECT_NE(readFile(csv).find("10.0.0.3;2024-05-01T13:45:10+02:00;2024-05-02T08:01:33+02:00;"
                               "-9223372036854775808;9223372036854775807;true;r;a b.example\n"),
            std::string::npos);

  Table t = load(csv);
  ASSERT_EQ(t.size(), recs.size());
  for (const auto& [ip, r] : recs) EXPECT_TRUE(t.at(ip) == r) << ip;
  // Just the database and the log: a successful save leaves no temporary file.
  EXPECT_EQ(dirEntries(dir.path), (std::vector<std::string>{"ipdb.csv", "log"}));
}

TEST_F(IpdbTest, UnknownRuleIsWrittenBackOnSave) {
  // The empty rule is replaced during the load, so the save writes the substitute and the next
  // load has nothing to complain about. "x" and "y" come back untouched.
  writeFile(csv, "10.0.0.1;x;y;5;1;false;;-\n");
  table = load(csv);
  save("Reseter", csv);
  EXPECT_EQ(readFile(csv), "10.0.0.1;x;y;5;1;false;Unknown rule;-\n");
}

TEST_F(IpdbTest, EmptyTableSavesEmptyFile) {
  // The file has a record and the table has none, so the save must replace the old contents and
  // not skip the work because there is nothing to write.
  writeFile(csv, kLine + "\n");
  save("Reseter", csv);
  EXPECT_EQ(readFile(csv), "");
  EXPECT_EQ(log().back(), "DEBUG|Reseter save in \"" + csv + "\" 0 records");
}

TEST_F(IpdbTest, SeparatorsAndLineBreaksInTextsNeverReachTheFile) {
  Entry r = record("10.0.0.1;x", 1, true, "\"a;b\"", "evil\r\nhost;");
  table.insert(r);
  // Each semicolon becomes a comma, and each line break character becomes one blank, so "\r\n"
  // gives two. Left alone, a semicolon would add a field and a line break would split the record,
  // and the next load would fail on the count of fields.
  EXPECT_EQ(manager::recordLine(r.first, r.second),
            "10.0.0.1,x;2024-05-01T13:45:10+02:00;2024-05-02T08:01:33+02:00;1714629693;1;true;"
            "\"a,b\";evil  host,");
  save("Blocker", csv);
  // The record in memory keeps its original texts; the changed ones, the address included, appear
  // after this load.
  Table t = load(csv);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(rule(t.begin()->second), "\"a,b\"");
  EXPECT_EQ(hostname(t.begin()->second), "evil  host,");
}

TEST_F(IpdbTest, SaveKeepsPermissionBitsOrUsesUmask) {
  ScopedUmask mask(022);
  save("Blocker", csv);
  EXPECT_EQ(modeOf(csv), 0644u);

  // Under the mask 022 a new file gets 0644, so finding 0600 after the next save shows that the
  // bits were carried over from the old file.
  ASSERT_EQ(chmod(csv.c_str(), 0600), 0);
  table.insert(record("10.0.0.1", 1, true, "r", "-"));
  save("Blocker", csv);
  EXPECT_EQ(modeOf(csv), 0600u);
  EXPECT_EQ(load(csv).size(), 1u);
}

// Every failed save gives its Fatal text and leaves the old file and no
// temporary file behind.
class FailedSaveTest : public IpdbTest {
 protected:
  void SetUp() override {
    IpdbTest::SetUp();
    old = kLine + "\n";
    writeFile(csv, old);
    for (int i = 0; i < 200; ++i) {
      std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      table.insert(record(ip, 1, true, "\"ssh\"", "-"));
    }
  }
  // The log is always there, since SetUp opens it. extra names what a test has put into the
  // directory itself.
  void expectOldFileOnly(const std::vector<std::string>& extra = {}) {
    EXPECT_EQ(readFile(csv), old);
    std::vector<std::string> want = {"ipdb.csv", "log"};
    want.insert(want.end(), extra.begin(), extra.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(dirEntries(dir.path), want);
  }
  std::string old;
};

TEST_F(FailedSaveTest, MissingDirectory) {
  std::string path = dir.file("gone/ipdb.csv");
  EXPECT_EQ(failedSave(path), "FATAL|Failed to create cvs file " + path + " Last error open " +
                                  path + ": no such file or directory");
  expectOldFileOnly();
}

TEST_F(FailedSaveTest, DirectoryNotWritable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  // The other user must be able to search the directory, so that the failure comes from creating a
  // file and not from reaching the path.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  ASSERT_EQ(chmod(csv.c_str(), 0666), 0);  // writable in place, but no new file can be made
  // The statement runs in a child process, so the dropped rights and the exit in Fatal do not
  // touch the test itself. The group is changed first, because after setuid the right to do so is
  // gone. Exit code 3 tells a failed switch apart from the 1 that is expected.
  EXPECT_EXIT(
      {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        logger.Fatal(manager::saveTable(table, "Blocker", csv, logger).error());
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(log().back(), "FATAL|Failed to create cvs file " + csv + " Last error open " + csv +
                              ": permission denied");
  expectOldFileOnly();
}

// Past the size limit the system sends SIGXFSZ, which would kill the process; with the signal
// ignored, write fails with "file too large" instead. The limit is set in the child alone, but it
// holds for all files written there, so the log has to stay below 1000 bytes too.
TEST_F(FailedSaveTest, WriteFails) {
  // The table needs more than one buffer, so the write fails on a line.
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = 1000;
        setrlimit(RLIMIT_FSIZE, &lim);
        logger.Fatal(manager::saveTable(table, "Blocker", csv, logger).error());
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<std::string> lines = log();
  // Makes the index size() - 2 below valid.
  ASSERT_GE(lines.size(), 2u);
  // Which record is named depends on when the buffer is flushed, so only the start and end of the
  // line are checked.
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("ERROR|Failed write line \"10.0."));
  EXPECT_TRUE(lines[lines.size() - 2].ends_with(";1;true;\"ssh\";-\" to csv"));
  EXPECT_EQ(lines.back(), "FATAL|Last error write " + csv + ": file too large");
  expectOldFileOnly();
}

TEST_F(FailedSaveTest, RenameFails) {
  std::string target = dir.file("adir");
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  // Rename cannot put a plain file in the place of a directory. By then the new file is complete,
  // so this checks the clean-up after the last step of a save.
  writeFile(target + "/keep", "x");
  EXPECT_EQ(failedSave(target), "FATAL|Last error rename " + target + ": is a directory");
  expectOldFileOnly({"adir"});
}

}  // namespace
