/*
 * Turns the program's arguments into a Parsed value and leaves both printing and exiting to the
 * caller. parseCommandLine first lets helpShortcut answer a leading help request, then walks the
 * arguments and looks each name up in kOptions, the same table from which optionsList builds the
 * help text. Wrong usage ends in usageExit, which replaces whatever was parsed so far with a
 * message and an exit status. The loglevel goes through parseIntLiteral, and a refused one is
 * shown through quoteValue so that odd bytes in it stay visible.
 */
#include "cli/cli.h"

#include <cstdio>

#include "common/utf8.h"

namespace cli {

namespace {

constexpr int kOut = 1;
constexpr int kErr = 2;

// ---------------------------------------------------------------------------
// Command line. Options are "-name value", "-name=value", with one or two
// dashes; parsing stops at the first plain word, at "-" and after "--".

struct Option {
  std::string_view name;
  std::string_view type;  // "string" or "int"
  std::string_view help;
  std::string_view defaultText;  // shown only when not the type's zero value
};

// The default given here is only help text. The value in force comes from Options::loglevel in
// cli.h, so the two have to be changed together.
constexpr Option kOptions[] = {
    {"c", "string",
     "Path to configuration directory. Default . or /etc/ulvo. Programm expected\n"
     "in the configuration directroy config.xml, trusted-ip.txt, trusted-dns.txt\n"
     "and save there the database ipdb.csv",
     ""},
    {"l", "string", "Path to logfile. If not defined output on console.", ""},
    {"v", "int", "Loglevel. 5=Devug, 4=Info, 3=Warning, 2=Error, 1=Fatal, 0=NoLog", "4"},
};

std::string optionsList() {
  std::string out;
  for (const Option& o : kOptions) {
    out += "  -";
    out += o.name;
    out += ' ';
    out += o.type;
    out += "\n    \t";
    for (char ch : o.help) {
      out += ch;
      // A line break inside a help text is followed by the same indent as its first line, which
      // keeps the continuation lines in the column.
      if (ch == '\n') out += "    \t";
    }
    if (!o.defaultText.empty()) {
      out += " (default ";
      out += o.defaultText;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

// The result starts from a fresh Parsed, so options read before the error are dropped. The text
// goes to standard error even for status 0, when help was asked for and error is empty.
Parsed usageExit(const std::string& program, const std::string& error, int status) {
  std::string text;
  if (!error.empty()) text += error + "\n";
  text += "Usage of " + program + ":\n" + optionsList();
  Parsed p;
  p.exit = true;
  p.status = status;
  p.writes.push_back({kErr, text});
  return p;
}

// Code points that are shown escaped: controls, spaces other than the
// ASCII blank, invisible format characters, private use and non-characters.
bool printable(uint32_t cp) {
  // quoteValue asks only about code points decoded from bytes of 0x80 and up, so refusing
  // everything below 0xA0 costs no ASCII character.
  if (cp < 0xA0) return false;  // C1 controls (ASCII is handled apart)
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E || cp == 0x3000) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  // Matches the last two code points of every plane: 0xFFFE and 0xFFFF, but also 0x1FFFE, whose
  // low 16 bits are 0xFFFE too.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

// A value as a double-quoted text with backslash escapes for quotes,
// backslashes, control and other invisible characters, and bytes that are
// not valid UTF-8.
std::string quoteValue(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      size_t len = common::utf8At(s, i, &cp);
      // A byte that starts no valid sequence is escaped alone and the scan moves on by one, so a
      // valid character right after it is still recognised. A lone 0xff becomes \xff.
      if (len == 0) {
        snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        ++i;
      } else {
        if (printable(cp)) {
          out.append(s.substr(i, len));
        } else {
          snprintf(buf, sizeof buf, cp < 0x10000 ? "\\u%04x" : "\\U%08x", cp);
          out += buf;
        }
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

namespace {

// Underscores may only stand between digits (a base prefix counts as one).
bool underscoresOK(std::string_view s) {
  // Only the kind of the previous character matters. In "0x_1F" the prefix sets saw to '0', so the
  // underscore passes; "_1" fails on '^', "1__2" on the second underscore, and "1_" on the final
  // test.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// An integer literal: optional sign, then decimal, or 0x / 0o / 0 / 0b
// for base 16, 8, 8 and 2; underscores between digits.
IntResult parseIntLiteral(std::string_view s0, int64_t* value) {
  // s0 keeps the full text because underscoresOK needs the sign and prefix that are cut from s.
  // *value is written only when the result is ok.
  std::string_view s = s0;
  if (s.empty()) return IntResult::syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntResult::syntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. "0x" alone therefore falls to base 8, where
    // 'x' is no digit, and gives syntax. A plain "0" leaves s empty and yields 0, while "010"
    // yields 8.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b')
      base = 2, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'x')
      base = 16, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  const uint64_t maxVal = UINT64_MAX;
  // The smallest n for which n * base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162, and ten times that is already above UINT64_MAX.
  const uint64_t cutoff = maxVal / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    char lc = static_cast<char>(c | 0x20);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lc >= 'a' && lc <= 'z') {
      d = static_cast<unsigned>(lc - 'a' + 10);
    } else {
      return IntResult::syntax;
    }
    if (d >= base) return IntResult::syntax;
    if (n >= cutoff) return IntResult::range;
    n *= base;
    uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap around: 18446744073709551610 plus 6
    // gives 0, which is less than n.
    if (n1 < n) return IntResult::range;
    n = n1;
  }
  if (underscores && !underscoresOK(s0)) return IntResult::syntax;
  // The negative side reaches one further than the positive: 9223372036854775808 is out of range,
  // but with a minus sign it is accepted. Negating as unsigned, 0 - n, avoids signed overflow for
  // that value.
  const uint64_t limit = uint64_t{1} << 63;
  if (!neg && n >= limit) return IntResult::range;
  if (neg && n > limit) return IntResult::range;
  *value = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return IntResult::ok;
}

namespace {

// "-h", "-?" or "?" as the first argument: the help text, exit status 0.
Parsed helpShortcut(int argc, char** argv) {
  // An untouched Parsed has exit false, which tells parseCommandLine to go on. The texts alternate
  // between the two descriptors, so the order of writes matters when both reach one terminal.
  Parsed p;
  if (argc < 2) return p;
  std::string_view first = argv[1];
  if (first != "-h" && first != "-?" && first != "?") return p;
  p.exit = true;
  p.writes = {
      {kOut, "Orvanel is intelligente system to reduce possibility abuse online systeme\n"},
      {kOut, "ulvo version " ULVO_VERSION "\n\n"},
      {kErr, optionsList()},
      {kOut, "\nFor start in background use vovor\n"},
  };
  return p;
}

}  // namespace

Parsed parseCommandLine(int argc, char** argv) {
  if (Parsed help = helpShortcut(argc, argv); help.exit) return help;
  const std::string program = argc > 0 ? argv[0] : "ulvo";
  Parsed parsed;
  Options& opts = parsed.options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a plain word, or "-" alone
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--"
    }
    std::string_view name = arg.substr(dashes);
    // Refuses three dashes, as in "---v", and a missing name, as in "-=4".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return usageExit(program, "bad flag syntax: " + std::string(arg), 2);
    std::string value;
    bool hasValue = false;
    // Only the first '=' separates, so "-c=a=b" gives the value "a=b". "-l=" counts as having a
    // value, the empty one, and does not take the next argument. The value is copied before name
    // is cut short, since both come from the same view.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Option* opt = nullptr;
    for (const Option& o : kOptions)
      if (o.name == name) opt = &o;
    if (!opt) {
      // Reached only because kOptions defines neither name. It serves "--help" anywhere among the
      // options and "-h" after the first argument; a leading "-h" was answered by helpShortcut.
      if (name == "help" || name == "h") return usageExit(program, "", 0);
      return usageExit(program, "flag provided but not defined: -" + std::string(name), 2);
    }
    if (!hasValue) {
      // The next argument is taken as the value whatever it looks like, so "-c -v" sets the
      // directory to "-v". An option given twice keeps its last value.
      if (i + 1 >= argc)
        return usageExit(program, "flag needs an argument: -" + std::string(name), 2);
      value = argv[++i];
    }
    if (name == "c") {
      opts.cfgdir = value;
    } else if (name == "l") {
      opts.logfilepath = value;
    } else {
      // This branch takes every option other than c and l, which today is just v. A new entry in
      // kOptions needs a branch of its own above, or its value will be read as the loglevel.
      int64_t level = 0;
      IntResult r = parseIntLiteral(value, &level);
      if (r != IntResult::ok)
        return usageExit(program,
                         "invalid value " + quoteValue(value) + " for flag -" + std::string(name) +
                             ": " + (r == IntResult::syntax ? "parse error" : "value out of range"),
                         2);
      opts.loglevel = level;
    }
  }
  return parsed;
}

}  // namespace cli
