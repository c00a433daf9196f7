// The command line: "-name value" or "-name=value" options with one or two
// dashes; parsing stops at the first plain word, at "-" and after "--".
// Help and errors are not printed here: the result says what to write
// where and with which exit status, and the caller does it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

struct Options {
  std::string cfgdir;       // -c
  std::string logfilepath;  // -l
  int64_t loglevel = 4;     // -v
};

struct Parsed {
  Options options;
  bool exit = false;  // the run ends here: write, then exit with status
  int status = 0;
  std::vector<std::pair<int, std::string>> writes;  // (file descriptor, text) in order
};

Parsed parseCommandLine(int argc, char** argv);

// An integer literal: optional sign, then decimal, or 0x / 0o / 0 / 0b
// for base 16, 8, 8 and 2; underscores between digits.
enum class IntResult { ok, syntax, range };
IntResult parseIntLiteral(std::string_view s, int64_t* value);

// A value as a double-quoted text with backslash escapes for quotes,
// backslashes, control and other invisible characters, and bytes that are
// not valid UTF-8.
std::string quoteValue(std::string_view s);

}  // namespace cli
