// Filters: every filter of the tree against its sample log, through the
// monitor's own counting; and how the loader finds filters and fills a
// rule from one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/pattern.h"
#include "conf/conf.h"
#include "conf/filter.h"
#include "monitor/logmonitor.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

// Runs sample log lines through monitor::countPass with patterns built from a filter, and compares
// the address counted with the one annotated above each line. checkSamples returns its findings as
// a list of messages, so the same function can be held to an empty list for the shipped filters
// and to exact messages for deliberately damaged copies of the fixture. The later tests write
// configurations and filter files into temporary directories and check what conf::load,
// applyFilter, findFilter, listFilters and readFilter make of them. The expected messages carry
// line numbers and <error> positions of the fixture, so an edit to tiny.xml or tiny.log must be
// followed here.
const std::string kFixture = testsupport::sourceDir() + "/tests/filters/fixture";

// One line, for the monitor's counting pass.
class OneLine : public monitor::LineSource {
 public:
  // Keeps only a view, so the text passed in must outlive the source.
  explicit OneLine(std::string_view line) : line_(line) {}
  bool next(std::string_view& line) override {
    // The end is told by the return value and not by an empty view, so an empty line would still
    // be handed out once.
    if (done_) return false;
    done_ = true;
    line = line_;
    return true;
  }

 private:
  std::string_view line_;
  bool done_ = false;
};

// What the monitor counts for the line: its address, or "none".
std::string counted(std::string_view line, const monitor::LinePatterns& pats,
                    const logging::Logger& logger) {
  // Each line gets a source and a count table of its own; a shared table could not tell which line
  // an address came from.
  OneLine source(line);
  monitor::CountTable counts = monitor::countPass(source, pats, logger);
  // The same word as in the annotations, so that the caller can compare plain strings.
  if (counts.empty()) return "none";
  // Only the table's first key is reported, even if a line were to yield several.
  return counts.begin()->first;
}

struct Sample {
  std::string where;   // "NAME.log:LINE"
  std::string wanted;  // an address, or "none"
  std::string line;
};

// The annotated lines of a sample log; malformed annotations go to failures.
std::vector<Sample> readSamples(const std::string& path, const std::string& file,
                                std::vector<std::string>& failures) {
  // An annotation is held in wanted until the next log line takes it. Blank lines and comments in
  // between leave it pending.
  std::vector<Sample> samples;
  std::string wanted;  // of the next log line, empty: none given yet
  int n = 0;
  for (const std::string& line : testsupport::splitLines(testsupport::readFile(path))) {
    // Counted before anything is skipped, so the number is the line's place in the file, starting
    // at 1.
    ++n;
    const std::string where = file + ":" + std::to_string(n);
    // The space matters: "#>" must get past this test, and a line such as "#text" is taken as a
    // log line.
    if (line.empty() || line.starts_with("# ")) continue;
    if (line.starts_with("#>")) {
      // The failure is noted and the later annotation then replaces the earlier one.
      if (!wanted.empty()) failures.push_back(where + ": two annotations in a row");
      wanted = std::string(line.substr(line.find_first_not_of(' ', 2) == std::string::npos
                                           ? line.size()
                                           : line.find_first_not_of(' ', 2)));
      if (wanted.empty()) failures.push_back(where + ": an annotation without an address");
      continue;
    }
    // Also reached after an annotation without an address, so that mistake is reported twice: once
    // for itself and once for the log line below it.
    if (wanted.empty()) {
      failures.push_back(where + ": a log line without an annotation before it");
      continue;
    }
    samples.push_back({where, wanted, line});
    // An annotation serves one log line; the next needs its own.
    wanted.clear();
  }
  if (!wanted.empty()) failures.push_back(file + ": ends with an annotation");
  return samples;
}

// Runs each filter of filterDir over sampleDir/NAME.log and gives every
// failure: a line that yields another address than its annotation says, or
// none; a filter without a sample log, or a log without its filter; an
// <error> alternative that no line with an address matches.
std::vector<std::string> checkSamples(const std::string& filterDir, const std::string& sampleDir) {
  std::vector<std::string> failures;
  logging::Logger logger;
  logger.loglevel = 0;
  const std::vector<std::string> dirs = {filterDir};
  // Load errors go into the same list as the sample failures. A filter that does not load is
  // missing from the result, so its log is reported further down as having no filter.
  std::vector<conf::Filter> filters = conf::listFilters(dirs, &failures);
  std::set<std::string> names;
  for (const conf::Filter& f : filters) {
    // Done before any continue below, so that a filter failing a later step does not also make its
    // log look like one without a filter.
    names.insert(f.Name);
    const std::string file = f.Name + ".log";
    if (!fs::exists(sampleDir + "/" + file)) {
      failures.push_back(f.Name + ": no sample log " + file);
      continue;
    }
    std::vector<Sample> samples = readSamples(sampleDir + "/" + file, file, failures);
    // The rule names nothing but the filter, so its patterns come from there. The steps build on
    // each other: completeLogfileRule runs only if applyFilter succeeded, and the patterns are
    // compiled only if both did.
    conf::LogfileRule rule;
    rule.Filter = f.Name;
    conf::Notes notes;
    common::Status made = conf::applyFilter(rule, dirs);
    if (made.ok()) made = conf::completeLogfileRule(rule, notes);
    if (!made.ok()) {
      failures.push_back(f.Name + ": " + made.error());
      continue;
    }
    const monitor::LinePatterns pats = monitor::compilePatterns(rule);
    for (const Sample& s : samples) {
      std::string got = counted(s.line, pats, logger);
      // A comparison of text: an annotation has to spell the address just as the count table does.
      if (got != s.wanted) failures.push_back(s.where + ": yields " + got + ", wants " + s.wanted);
    }
    // Each alternative is tried by itself, because in the joined expression one that never matches
    // would go unnoticed. Lines annotated "none" do not help it, since a match there proves no
    // counted address. Numbers in the message start at 1.
    for (size_t i = 0; i < f.Errors.size(); ++i) {
      auto alternative = common::compilePattern(f.Errors[i]);
      bool matched = false;
      for (const Sample& s : samples)
        matched |= s.wanted != "none" && common::matchesNonEmpty(*alternative.value(), s.line);
      if (!matched)
        failures.push_back(f.Name + ": <error> number " + std::to_string(i + 1) +
                           " matches no sample line that counts");
    }
  }
  // directory_iterator throws on a directory that does not exist, hence the test first.
  if (fs::is_directory(sampleDir)) {
    // Does not descend, so the fixture's own samples below tests/filters are not taken for logs of
    // shipped filters. The order of entries is unspecified; an expected list with two such logs
    // could come out either way round.
    for (const fs::directory_entry& e : fs::directory_iterator(sampleDir)) {
      const fs::path p = e.path();
      if (p.extension() == ".log" && !names.count(p.stem().string()))
        failures.push_back(p.filename().string() + ": no filter " + p.stem().string() + ".xml");
    }
  }
  return failures;
}

// The target directory exists already, so the fixture's contents, filters/ and samples/, land
// directly in it.
void copyFixture(const testsupport::TempDir& dir) {
  fs::copy(kFixture, dir.path, fs::copy_options::recursive);
}

// Changes the first occurrence only. If the text is not there, the assertion fails the test but
// leaves only this function: the caller goes on with the file unchanged.
void replaceIn(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = testsupport::readFile(path);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  testsupport::writeFile(path, text.replace(at, from.size(), to));
}

}  // namespace

// The filters the project ships, each against its samples.
TEST(Filters, EveryFilterOfTheTreePassesItsSamples) {
  // Compared with an empty list rather than tested for emptiness, so that a failing run prints the
  // messages.
  std::vector<std::string> failures = checkSamples(testsupport::sourceDir() + "/filters",
                                                   testsupport::sourceDir() + "/tests/filters");
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Each says what it was taken from, and a variant widens a filter shipped beside it.
  std::vector<std::string> errors;
  const std::vector<conf::Filter> all =
      conf::listFilters({testsupport::sourceDir() + "/filters"}, &errors);
  std::set<std::string> names;
  // Collected in full before the checks, since a variant may be listed ahead of the filter it
  // names.
  for (const conf::Filter& f : all) names.insert(f.Name);
  for (const conf::Filter& f : all) {
    EXPECT_FALSE(f.Versions.empty()) << f.Name << " names no <version>";
    if (!f.VariantOf.empty()) {
      EXPECT_TRUE(names.count(f.VariantOf)) << f.Name;
    }
    // NAME-aggressive widens NAME, and says so.
    if (f.Name.ends_with("-aggressive")) {
      // The suffix is cut off by its length: "tiny-aggressive" has 15 characters, less 11 leaves
      // "tiny".
      EXPECT_EQ(f.VariantOf, f.Name.substr(0, f.Name.size() - std::string("-aggressive").size()))
          << f.Name;
    }
  }
}

// The check itself, on a fixture filter: it passes as it is, and each
// fault made in a copy shows as the failure it is.
TEST(Filters, SampleCheckCatchesEachFault) {
  // The untouched fixture must give no failure, or those found below could not be put down to the
  // damage done.
  EXPECT_EQ(checkSamples(kFixture + "/filters", kFixture + "/samples"), std::vector<std::string>{});

  // The list holds all messages expected, in order, so an additional failure breaks the case as
  // well as a missing one.
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> fault;
    std::vector<std::string> failures;
  };
  const std::string xml = "/filters/tiny.xml", log = "/samples/tiny.log";
  const std::vector<Case> cases = {
      {"the first dotted address, as the default <ip> takes it: planted and missed addresses",
       [&](const std::string& d) {
         replaceIn(d + xml,
                   R"(<ip> from (\d{1,3}(?:\.\d{1,3}){3}|[0-9A-Fa-f:]+:[0-9A-Fa-f.:]+)$</ip>)",
                   R"(<ip>(\d{1,3}(?:\.\d{1,3}){3})</ip>)");
       },
       {"tiny.log:5: yields none, wants 2001:db8::5",
        "tiny.log:9: yields 192.0.2.1, wants 198.51.100.7"}},
      {"an annotation that names the wrong address",
       [&](const std::string& d) { replaceIn(d + log, "#> 203.0.113.5", "#> 203.0.113.6"); },
       {"tiny.log:3: yields 203.0.113.5, wants 203.0.113.6"}},
      {"a line that must count but does not",
       [&](const std::string& d) {
         // The start of the log line is part of the searched text to pick out this one annotation,
         // as replaceIn would otherwise take the first "#> none".
         replaceIn(d + log, "#> none\nDec 16 10:00:04", "#> 203.0.113.5\nDec 16 10:00:04");
       },
       {"tiny.log:13: yields none, wants 203.0.113.5"}},
      {"an alternative that no counted line matches",
       [&](const std::string& d) {
         // The fixture has two <error> elements and the new one goes in after them, hence number 3
         // in the message.
         replaceIn(d + xml, "<exclude>", "<error>tinyd: never seen</error>\n  <exclude>");
       },
       {"tiny: <error> number 3 matches no sample line that counts"}},
      {"a filter without samples, and samples without a filter",
       [&](const std::string& d) { fs::rename(d + log, d + "/samples/other.log"); },
       {"tiny: no sample log tiny.log", "other.log: no filter other.xml"}},
      {"annotations out of place",
       [&](const std::string& d) {
         replaceIn(d + log, "#> none\nDec 16 10:00:04", "#> none\n#> none\nDec 16 10:00:04");
         testsupport::appendFile(d + log,
                                 "Dec 16 10:00:05 host tinyd[1]: bad key from 192.0.2.9\n");
       },
       {"tiny.log:13: two annotations in a row",
        "tiny.log:15: a log line without an annotation before it"}},
      {"a filter that does not load",
       [&](const std::string& d) { replaceIn(d + xml, "<ip>", "<ip>("); },
       {"Invalid filter \"DIR" + xml + "\": invalid pattern in <ip>",
        "tiny.log: no filter tiny.xml"}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that the damage does not add up.
    testsupport::TempDir dir;
    copyFixture(dir);
    c.fault(dir.path);
    std::vector<std::string> failures = checkSamples(dir.path + "/filters", dir.path + "/samples");
    // The temporary path differs from run to run; it becomes "DIR" so that the expected messages
    // can be constants.
    for (std::string& f : failures)
      if (size_t at = f.find(dir.path); at != std::string::npos)
        f.replace(at, dir.path.size(), "DIR");
    EXPECT_EQ(failures, c.failures) << c.what;
  }
}

namespace {

// A configuration directory with config.xml of the given log rules and the
// fixture's filter in its filters/.
std::string configWith(const testsupport::TempDir& dir, const std::string& rules) {
  testsupport::writeFile(dir.file("config.xml"),
                         "<config><logmonitor>" + rules + "</logmonitor></config>\n");
  // May be called again on the same directory: an existing filters/ is no error, and overwriting
  // tiny.xml undoes earlier edits to it.
  fs::create_directory(dir.file("filters"));
  fs::copy(kFixture + "/filters/tiny.xml", dir.file("filters/tiny.xml"),
           fs::copy_options::overwrite_existing);
  return dir.path;
}

}  // namespace

// What a rule gives itself wins; what it leaves out comes from the filter.
TEST(Filters, RuleTakesWhatItDoesNotGiveFromItsFilter) {
  testsupport::TempDir dir;
  const std::string log = dir.file("own.log");
  testsupport::writeFile(log, "");
  testsupport::writeFile(dir.file("tiny.log"), "");
  // The fixture's two <error> texts as they look once joined, each in a group of its own.
  const std::string joined = R"((?:tinyd\[\d+\]: bad key)|(?:tinyd\[\d+\]: unknown user))";
  const std::string ip = R"( from (\d{1,3}(?:\.\d{1,3}){3}|[0-9A-Fa-f:]+:[0-9A-Fa-f.:]+)$)";
  // The first rule has no <name> and is called after its filter. The last gives a journal and
  // expects an empty logpath: once a rule names either source, the filter's logpath is not added
  // to it.
  struct Case {
    std::string rule;
    std::string name, logpath, journal, error, exclude, ipPattern;
  } cases[] = {
      {"<filter>tiny</filter><logpath>" + log + "</logpath>", "tiny", log, "", joined,
       R"(tinyd\[\d+\]: .* test run)", ip},
      {"<name>mine</name><filter>tiny</filter><logpath>" + log +
           "</logpath><error>own</error><exclude>skip</exclude><ip>(x)</ip>",
       "mine", log, "", "own", "skip", "(x)"},
      {"<filter>tiny</filter><journal>_SYSTEMD_UNIT=tiny.service</journal>", "tiny", "",
       "_SYSTEMD_UNIT=tiny.service", joined, R"(tinyd\[\d+\]: .* test run)", ip},
  };
  for (const Case& c : cases) {
    conf::Loaded loaded = conf::load(
        configWith(dir, "<logfilerule>" + c.rule + "<enable>true</enable></logfilerule>"));
    ASSERT_TRUE(loaded.config.ok()) << loaded.config.error();
    const conf::LogfileRule& r = loaded.config->LogMonitor.at(0);
    EXPECT_EQ(r.Name, c.name) << c.rule;
    EXPECT_EQ(r.LogPath, c.logpath) << c.rule;
    EXPECT_EQ(r.Journal, c.journal) << c.rule;
    EXPECT_EQ(r.Error, c.error) << c.rule;
    EXPECT_EQ(r.Exclude, c.exclude) << c.rule;
    EXPECT_EQ(r.IP, c.ipPattern) << c.rule;
    // Loading also compiles the joined text, it does not just store it.
    EXPECT_TRUE(r.ErrorPattern) << c.rule;
    // configWith makes the directory again, both for the next round and for the part after the
    // loop.
    fs::remove_all(dir.file("filters"));
  }

  // Without logpath or journal: the filter's journal when it has one, else
  // its logpath (which must then exist, as any logpath).
  replaceIn(configWith(dir, "") + "/filters/tiny.xml", "/var/log/tiny.log", log);
  conf::LogfileRule rule;
  rule.Filter = "tiny";
  ASSERT_TRUE(conf::applyFilter(rule, {dir.file("filters")}).ok());
  EXPECT_EQ(rule.LogPath, log);
  // The filter now has both sources; the journal is taken and the logpath stays empty.
  replaceIn(dir.file("filters/tiny.xml"), "<logpath>",
            "<journal>_SYSTEMD_UNIT=tiny.service</journal><logpath>");
  // Without the reset, the LogPath filled in above would count as given by the rule itself, and
  // the filter's journal would not be taken.
  rule = {};
  rule.Filter = "tiny";
  ASSERT_TRUE(conf::applyFilter(rule, {dir.file("filters")}).ok());
  EXPECT_EQ(rule.Journal, "_SYSTEMD_UNIT=tiny.service");
  EXPECT_EQ(rule.LogPath, "");
}

// An unknown filter stops the start of an enabled rule, naming where it was
// looked for; a disabled rule is not checked, as always.
TEST(Filters, UnknownFilterIsFatalOnlyForEnabledRules) {
  testsupport::TempDir dir;
  const std::string rule =
      "<logfilerule><filter>nosuch</filter><enable>ENABLE</enable></logfilerule>";
  std::string enabled = rule, disabled = rule;
  // The search is case-sensitive, so it passes over the <enable> tags. Only the six letters are
  // replaced; the "<" of the closing tag stays.
  enabled.replace(enabled.find("ENABLE<"), 6, "true");
  disabled.replace(disabled.find("ENABLE<"), 6, "false");

  conf::Loaded loaded = conf::load(configWith(dir, enabled));
  ASSERT_FALSE(loaded.config.ok());
  // The directories appear in the order they are searched, the configuration's own first.
  EXPECT_EQ(loaded.config.error(),
            "Invalid configuration. In rule \"nosuch\" Unknown filter "
            "\"nosuch\" - searched " +
                dir.path + "/filters, " + conf::installedFilterDir());

  loaded = conf::load(configWith(dir, disabled));
  ASSERT_TRUE(loaded.config.ok()) << loaded.config.error();
  // The disabled rule is kept in the list and still takes its name from the filter it could not
  // find.
  EXPECT_EQ(loaded.config->LogMonitor.at(0).Name, "nosuch");

  // A name is never a path.
  conf::LogfileRule r;
  // This path would lead to a file that exists, since configWith put tiny.xml there. The refusal
  // therefore comes from the check of the name, not from a failed lookup.
  r.Filter = "../filters/tiny";
  EXPECT_EQ(conf::applyFilter(r, {dir.file("filters")}).error(),
            "Invalid configuration. In rule \"../filters/tiny\" Invalid filter name "
            "\"../filters/tiny\" - lower-case letters, digits and -");
}

// The configuration directory's filters come before the installed ones.
TEST(Filters, EarlierDirectoryWins) {
  testsupport::TempDir own, installed;
  fs::copy(kFixture + "/filters/tiny.xml", own.file("tiny.xml"));
  fs::copy(kFixture + "/filters/tiny.xml", installed.file("tiny.xml"));
  fs::copy(kFixture + "/filters/tiny.xml", installed.file("other.xml"));
  // The service text is the only difference between the two copies, and so shows which one was
  // used.
  replaceIn(own.file("tiny.xml"), "Tiny test service", "Own tiny");
  std::vector<std::string> errors;
  std::vector<conf::Filter> all = conf::listFilters({own.path, installed.path}, &errors);
  EXPECT_TRUE(errors.empty());
  // Three files but two names: the later tiny.xml is left out without an error. The result is
  // ordered by name, not by directory, and a filter's name comes from its file, as other.xml is a
  // plain copy of tiny.xml.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Name, "other");
  EXPECT_EQ(all[1].Name, "tiny");
  EXPECT_EQ(all[1].Service, "Own tiny");
  EXPECT_EQ(conf::findFilter("tiny", {own.path, installed.path})->Path, own.file("tiny.xml"));
}

// A filter file that says too little, too much or something broken is
// refused with what is wrong.
TEST(Filters, BrokenFilterFilesAreRefused) {
  const std::string good = testsupport::readFile(kFixture + "/filters/tiny.xml");
  // An empty error means that the file must be refused but the wording is left open.
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {"<service>Tiny test service</service>", "", "missing <service>"},
      {"<log>its one log</log>", "<log>  </log>", "missing <log>"},
      {"<description>Bad keys and unknown users</description>",
       "<description>two\nlines</description>", "<description> must be one line"},
      {"<ip>", "<ip>x</ip><ip>", "element filter/ip given twice"},
      {"<exclude>", "<exclude>a</exclude><exclude>", "element filter/exclude given twice"},
      {"<exclude>", "<exlude>a</exlude><exclude>", "unknown element filter/exlude"},
      {R"(<error>tinyd\[\d+\]: bad key</error>)", "<error>(</error>",
       "invalid pattern in <error> number 1"},
      {R"(<error>tinyd\[\d+\]: bad key</error>)", "<error></error>", "an empty <error>"},
      {R"(<ip> from (\d{1,3}(?:\.\d{1,3}){3}|[0-9A-Fa-f:]+:[0-9A-Fa-f.:]+)$</ip>)",
       "<ip>from \\S+$</ip>", "<ip> has no group to take the address from"},
      {"<logpath>", "<variantof>tiny</variantof><logpath>", "<variantof> names another filter"},
      {"<logpath>", "<variantof>Big</variantof><logpath>", "<variantof> names another filter"},
      {"<logpath>", "<version>a\nb</version><logpath>", "a <version> is one line, not empty"},
      {"<logpath>", "<version> </version><logpath>", "a <version> is one line, not empty"},
      {"<logpath>", "<journal>FOO</journal><logpath>", ""},
      {"<filter>", "<filter><filter>", ""},
  };
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    // Each case starts from the intact text, so the file holds just the one mistake.
    std::string text = good;
    text.replace(text.find(c.from), c.from.size(), c.to);
    // The file name matters: it is what makes <variantof>tiny</variantof> a filter naming itself.
    testsupport::writeFile(dir.file("tiny.xml"), text);
    common::Result<conf::Filter> f = conf::readFilter(dir.file("tiny.xml"));
    ASSERT_FALSE(f.ok()) << c.to;
    if (!c.error.empty()) {
      EXPECT_EQ(f.error(), "Invalid filter \"" + dir.file("tiny.xml") + "\": " + c.error);
    }
  }
  // The content is intact here, so only the capital letter in the file name can be the reason for
  // refusal.
  testsupport::writeFile(dir.file("Tiny.xml"), good);
  EXPECT_EQ(conf::readFilter(dir.file("Tiny.xml")).error(),
            "Invalid filter \"" + dir.file("Tiny.xml") +
                "\": a filter's name is lower-case letters, digits and -");
  // A single pattern stays as it is. Several are grouped one by one, which keeps the "|" inside
  // "b|c" within its own alternative.
  EXPECT_EQ(conf::joinedErrors({"a"}), "a");
  EXPECT_EQ(conf::joinedErrors({"a", "b|c"}), "(?:a)|(?:b|c)");
}
