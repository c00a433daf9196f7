// The command-line parser in-process: the integer-literal grammar of -v and
// what a parse comes to. The whole binary's streams are tested in
// tests/ulvo_test.cpp.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

// The rows cover each base, with 017 and 0o17 both read as octal 15, underscores between digits or
// right after a base prefix, and both ends of int64_t. One step past either end is range, not
// syntax. The 0 in a failing row is filler and is not compared.
TEST(IntLiteral, Grammar) {
  using cli::IntResult;
  struct Case {
    const char* text;
    IntResult result;
    int64_t value;
  };
  const Case cases[] = {
      {"0", IntResult::ok, 0},
      {"5", IntResult::ok, 5},
      {"+3", IntResult::ok, 3},
      {"-3", IntResult::ok, -3},
      {"0x1F", IntResult::ok, 31},
      {"0X1f", IntResult::ok, 31},
      {"0o17", IntResult::ok, 15},
      {"017", IntResult::ok, 15},
      {"0b101", IntResult::ok, 5},
      {"1_000", IntResult::ok, 1000},
      {"0x_1", IntResult::ok, 1},
      {"-0b1_0", IntResult::ok, -2},
      {"9223372036854775807", IntResult::ok, INT64_MAX},
      {"-9223372036854775808", IntResult::ok, INT64_MIN},
      {"9223372036854775808", IntResult::range, 0},
      {"-9223372036854775809", IntResult::range, 0},
      {"0x10000000000000000", IntResult::range, 0},
      {"", IntResult::syntax, 0},
      {"+", IntResult::syntax, 0},
      {"08", IntResult::syntax, 0},
      {"0x", IntResult::syntax, 0},
      {"0b2", IntResult::syntax, 0},
      {"_1", IntResult::syntax, 0},
      {"1_", IntResult::syntax, 0},
      {"1__0", IntResult::syntax, 0},
      {" 5", IntResult::syntax, 0},
      {"5.0", IntResult::syntax, 0},
      {"--1", IntResult::syntax, 0},
  };
  for (const Case& c : cases) {
    // No row expects this start value, so a success that writes nothing and a failure that writes
    // something both fail the second check.
    int64_t v = 12345;
    EXPECT_EQ(cli::parseIntLiteral(c.text, &v), c.result) << '"' << c.text << '"';
    EXPECT_EQ(v, c.result == IntResult::ok ? c.value : 12345) << '"' << c.text << '"';
  }
}

// The arguments come by value because argv needs writable characters. They are gone once the call
// is over, so the tests read a result that has outlived its input.
cli::Parsed parse(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return cli::parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(ParseCommandLine, OptionsOrWhatToWrite) {
  // One dash, two dashes with a joined value, and a hex level (0x5 gives 5) are accepted together;
  // the trailing "rest" is no error.
  cli::Parsed ok = parse({"ulvo", "-c", "/etc/x", "--l=/tmp/log", "-v", "0x5", "rest"});
  EXPECT_FALSE(ok.exit);
  EXPECT_EQ(ok.options.cfgdir, "/etc/x");
  EXPECT_EQ(ok.options.logfilepath, "/tmp/log");
  EXPECT_EQ(ok.options.loglevel, 5);

  cli::Parsed help = parse({"ulvo", "-h"});
  EXPECT_TRUE(help.exit);
  EXPECT_EQ(help.status, 0);
  // Asserted rather than expected, because the lines below index into writes.
  ASSERT_EQ(help.writes.size(), 4u);
  EXPECT_EQ(help.writes[1].second, "ulvo version " ULVO_VERSION "\n\n");
  EXPECT_EQ(help.writes[2].first, 2) << "the option list goes to standard error";

  cli::Parsed bad = parse({"ulvo", "-v", "x"});
  EXPECT_TRUE(bad.exit);
  EXPECT_EQ(bad.status, 2);
  ASSERT_EQ(bad.writes.size(), 1u);
  EXPECT_EQ(bad.writes[0].first, 2);
  EXPECT_TRUE(bad.writes[0].second.starts_with(
      "invalid value \"x\" for flag -v: parse error\nUsage of ulvo:\n"));
}

}  // namespace
