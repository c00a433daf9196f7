/*
 * Does the work of the commands that run without the daemon, using the daemon's own loader, line
 * reader, counting and queue choice, so that the answers follow its behaviour. A rule test loads
 * the configuration, finds the rule, opens the input, runs one counting pass through Tally and
 * lets the monitor choose from the counts on a private queue. A check collects in a string what
 * the daemon would print and splits it into the report's parts. The filter list and the
 * suggestions need only a directory and still work when the configuration does not load.
 */
#include "ctl/standalone.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/address.h"
#include "common/io.h"
#include "common/pattern.h"
#include "common/queue.h"
#include "common/text.h"
#include "conf/conf.h"
#include "conf/filter.h"
#include "ctl/suggest.h"
#include "logging/logging.h"
#include "manager/ipdb.h"
#include "monitor/logmonitor.h"
#include "monitor/source.h"
#include "protocol/settings.h"

namespace ctl {

namespace {

// The line logger.Fatal would write, without ending the process.
std::string fatalLine(std::string_view msg) {
  std::string line;
  logging::Logger logger;
  logger.sink = [&](std::string_view text) { line += text; };
  logger.write(logger.logfatal, msg);
  return line;
}

// The descriptor passes to the caller, which closes it. offset is where the reading starts; the
// descriptor's own position is not used for that.
struct Input {
  int fd = -1;
  int64_t offset = 0;
};

// The file, or standard input: read where it stands when it is a file, else
// (a pipe, a terminal) copied into memory first, since the line reader
// reads by offset.
common::Result<Input> openInput(const std::string& file) {
  if (file != "-") {
    // Without O_NONBLOCK a FIFO would hold the open until a writer came;
    // a directory reads as no lines. Only a regular file is a log.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return common::fail("cannot open " + file + ": " + common::errorText(errno));
    struct stat st {};
    // Asked of the open descriptor, not of the path, so the file that is tested is the one that is
    // read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return common::fail("cannot read " + file + ": not a regular file (give a log file, or - " +
                          "for standard input)");
    }
    return Input{fd, 0};
  }
  struct stat st {};
  off_t pos = lseek(0, 0, SEEK_CUR);
  // A redirected file of which 100 bytes were already read is taken up at byte 100. The copy of
  // the descriptor lets the caller close its input without closing standard input.
  if (pos >= 0 && fstat(0, &st) == 0 && S_ISREG(st.st_mode)) return Input{dup(0), pos};
  // The memory file has no name in the file system and goes away with its descriptor. The whole
  // input is gathered before any line is counted, so a pipe that stays open gives no result until
  // its writer ends.
  int fd = memfd_create("ulvoctl-input", MFD_CLOEXEC);
  if (fd < 0) return common::fail("cannot hold standard input: " + common::errorText(errno));
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(0, buf.data(), buf.size());
    // A signal may interrupt the read before any data came; that is no error, and the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      const int err = errno;
      close(fd);
      return common::fail("cannot read standard input: " + common::errorText(err));
    }
    if (n == 0) break;
    if (int err = common::writeAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      close(fd);
      return common::fail("cannot hold standard input: " + common::errorText(err));
    }
  }
  return Input{fd, 0};
}

// Counts what the pass reads and makes of its lines, around the monitor's
// own reader and counting.
class Tally : public monitor::LineSource, public monitor::PassObserver {
 public:
  // Keeps references only: the line source and the sink must both outlive the pass.
  Tally(monitor::LineSource& lines, const CountedLineSink& sink) : lines_(lines), sink_(sink) {}

  bool next(std::string_view& line) override {
    if (!lines_.next(line)) return false;
    // Counted only once a line was really delivered, so during the callbacks read is the number of
    // the current line, starting at 1. selected hands it on as the line number.
    ++read;
    return true;
  }
  void excluded(std::string_view) override { ++excludedLines; }
  void selected(std::string_view line, std::string_view address) override {
    ++selectedLines;
    if (sink_ && !address.empty())
      sink_(read, line, static_cast<size_t>(address.data() - line.data()), address.size());
  }

  int64_t read = 0, excludedLines = 0, selectedLines = 0;

 private:
  monitor::LineSource& lines_;
  const CountedLineSink& sink_;
};

// The rule named, given what the loader gives an enabled rule, or the
// text ulvoctl ends with.
common::Result<conf::LogfileRule*> findRule(conf::Config& config, const std::string& ruleName,
                                            const logging::Logger& logger) {
  auto toStderr = [](std::string_view echo) { common::writeAll(2, echo); };
  conf::LogfileRule* rule = nullptr;
  std::string names;
  for (conf::LogfileRule& r : config.LogMonitor) {
    // The loop goes on after a match, because names is needed in full for the error. If two rules
    // share the name, the last one is taken.
    if (r.Name == ruleName) rule = &r;
    names += (names.empty() ? "" : ", ") + logging::quote(r.Name);
  }
  if (!rule)
    return common::fail(
        "ulvoctl: no log-file rule named " + logging::quote(ruleName) +
        (names.empty() ? std::string(" (there is none)") : " (there are " + names + ")") + "\n");
  // A disabled rule gets what the loader gives an enabled one.
  if (!rule->ErrorPattern) {
    // A missing ErrorPattern marks a rule that the loader did not complete. The filter comes
    // first, so that the completing step sees what it put into the rule. Both change the rule
    // inside the loaded configuration.
    const common::Status filtered = conf::applyFilter(*rule, config.Common.FilterDirs);
    if (!filtered.ok()) return common::fail(fatalLine(filtered.error()));
    conf::Notes notes;
    common::Status completed = conf::completeLogfileRule(*rule, notes);
    conf::tell(notes, logger, toStderr);
    if (!completed.ok()) return common::fail(fatalLine(completed.error()));
  }
  // Points into config.LogMonitor, so config must stay alive and the list unchanged while the rule
  // is in use.
  return rule;
}

}  // namespace

common::Result<ctl::RuleTestReport> runRuleTest(const std::string& configDir,
                                                const std::string& ruleName,
                                                const std::string& file,
                                                const CountedLineSink& onLine) {
  logging::Logger logger;
  // Log lines go to standard error, which keeps them out of the report on standard output.
  logger.fd = 2;
  auto toStderr = [](std::string_view echo) { common::writeAll(2, echo); };
  conf::Loaded loaded = conf::load(configDir);
  conf::tell(loaded.notes, logger, toStderr);
  if (!loaded.config.ok()) return common::fail(fatalLine(loaded.config.error()));

  common::Result<conf::LogfileRule*> found = findRule(loaded.config.value(), ruleName, logger);
  if (!found.ok()) return common::fail(found.error());
  conf::LogfileRule* rule = found.value();

  common::Result<Input> opened = openInput(file);
  if (!opened.ok()) return common::fail("ulvoctl: " + opened.error() + "\n");
  const Input in = opened.value();
  const monitor::LinePatterns pats = monitor::compilePatterns(*rule);
  std::vector<char> buffer;
  monitor::FileLines lines(in.fd, in.offset, buffer);
  Tally tally(lines, onLine);
  monitor::LastAddresses last;
  // The tally is passed twice, as the source of the lines and as the observer of what becomes of
  // them; that is how a callback knows the number of its line.
  monitor::CountTable counts = monitor::countPass(tally, pats, logger, &tally, &last);

  struct stat st {};
  if (fstat(in.fd, &st) == 0 && lines.offset() < st.st_size)
    common::writeAll(2, "ulvoctl: the pass ended at byte " + std::to_string(lines.offset()) +
                            " of " + std::to_string(st.st_size) +
                            ": a line of 64 KiB or more ends a pass, as in the daemon\n");
  close(in.fd);

  // The monitor's own choice of what to queue, on a queue with room for all.
  common::ReportQueue queue(counts.size() + 1);
  // Nothing takes from the queue until evaluate returns, so it has to hold all the addresses at
  // once. The extra place keeps its capacity above zero when nothing was counted.
  monitor::evaluate(counts, rule->TimesMax, rule->Name, common::Origin::logfile, queue, logger,
                    &last);
  std::vector<std::string> queued;
  // The size is read once, before the loop, because each take shrinks the queue; take is thus
  // called exactly as often as there are entries.
  for (size_t n = queue.size(); n > 0; --n) queued.push_back(queue.take().ip);

  ctl::RuleTestReport report;
  report.rule = rule->Name;
  report.file = file;
  report.timesMax = rule->TimesMax;
  report.linesRead = tally.read;
  report.linesExcluded = tally.excludedLines;
  report.linesMatching = tally.selectedLines;
  report.counts.reserve(counts.size());
  for (const auto& [ip, count] : counts) report.counts.push_back({ip, count, false});
  // The binary search below needs this order.
  std::sort(queued.begin(), queued.end());
  const conf::CommonParameter& trust = loaded.config->Common;
  for (ctl::AddressCount& c : report.counts) {
    c.queued = std::binary_search(queued.begin(), queued.end(), c.address);
    // Either the pattern or one of the networks is enough. queued is left as it is, so an address
    // can be both queued and trusted, and the text report then says it would not be blocked.
    c.trusted =
        (trust.TrustedIPPattern && common::matchesNonEmpty(*trust.TrustedIPPattern, c.address)) ||
        std::any_of(trust.TrustedNetworks.begin(), trust.TrustedNetworks.end(),
                    [&](const common::Network& n) { return common::contains(n, c.address); });
  }
  return report;
}

namespace {

// What an enabled rule reads, as check --suggest says it.
std::string readsText(const conf::LogfileRule& r) {
  // An empty text means that the rule has something to read. Both results are phrases, not
  // sentences; runSuggest keeps them beside the name of the rule's filter.
  const std::string nothing = monitor::silentSourceText(r);
  if (!nothing.empty()) return "but reads nothing: " + nothing;
  return "reads " + monitor::sourceText(monitor::chooseSource(r).rule);
}

// The daemon's word on which source each enabled rule with two reads, and
// a warning for each enabled rule that would read nothing.
void checkSources(const conf::Config& cfg, ctl::CheckReport& report) {
  for (const conf::LogfileRule& r : cfg.LogMonitor) {
    if (!r.Enable) continue;
    // Put among the settings since it is something the daemon says itself; the warning below is
    // the check's own.
    if (std::string said = monitor::chooseSource(r).said; !said.empty())
      report.settings.push_back(std::move(said));
    const std::string nothing = monitor::silentSourceText(r);
    if (nothing.empty()) continue;
    // With 3600 the warning ends in "reported silent after 3600 seconds"; with zero or less that
    // part is left out.
    const int64_t after = conf::silentAfter(r);
    report.warnings.push_back(
        "rule " + logging::quote(r.Name) + " would read nothing: " + nothing +
        (after > 0 ? " - it is reported silent after " + std::to_string(after) + " seconds" : ""));
  }
}

}  // namespace

ctl::CheckReport runCheck(const std::string& configDir) {
  ctl::CheckReport report;
  // What the daemon would print, log lines and echo alike, in its order.
  std::string printed;
  logging::Logger logger;
  logger.sink = [&](std::string_view line) { printed += line; };

  conf::Loaded loaded = conf::load(configDir);
  conf::tell(loaded.notes, logger, [&](std::string_view echo) { printed += echo; });
  // Copied before the load's result is tested, so that a failed load still shows its unknown
  // elements and all its errors.
  report.unknown = loaded.unknown;
  report.errors = loaded.errors;
  if (loaded.config.ok()) {
    const conf::Config& cfg = loaded.config.value();
    // Empties printed as well: what is logged from here on belongs to the database step and ends
    // up in later. Without this the loader's lines would appear twice.
    report.output = std::exchange(printed, {});
    const control::ControlSettings control = control::controlSettings(cfg.Settings);
    report.settings = conf::settingsMessages(cfg);
    report.settings.push_back(control::controlMessage(control));
    report.effective = conf::effectiveSettings(cfg, control.socket);
    if (conf::givesPolicy(cfg))
      for (std::string& line : conf::policyLines(cfg)) report.effective.push_back(std::move(line));
    checkSources(cfg, report);
    for (const conf::LogfileRule& r : cfg.LogMonitor)
      if (r.Enable && r.IP == conf::kDefaultIPPattern)
        report.warnings.push_back(
            "rule " + logging::quote(r.Name) +
            " uses the default <ip> pattern: it takes the first dotted address of the line, so "
            "text an attacker controls may plant another - give an <ip> anchored to what the "
            "service writes itself, or take a <filter>");
    // The daemon creates a missing database; the check leaves it missing.
    size_t records = 0;
    if (access(cfg.Common.DataFile.c_str(), F_OK) == 0) {
      common::Result<manager::Table> table = manager::loadTable(cfg.Common.DataFile, logger);
      // Empty after a successful load, which the test below relies on. A missing file also leaves
      // fatal empty, and the message then says 0 records.
      report.fatal = table.error();
      if (!table.ok()) report.errors.push_back(table.error());
      if (table.ok()) records = table->size();
    }
    if (report.fatal.empty())
      logger.Info("Load database with " + std::to_string(records) + " records");
  } else {
    report.fatal = loaded.config.error();
  }
  // Goes through the same sink and so ends the printed text: that of output when the configuration
  // failed to load, that of later when the database did.
  if (!report.fatal.empty()) logger.write(logger.logfatal, report.fatal);
  report.wouldStart = report.fatal.empty();
  (loaded.config.ok() ? report.later : report.output) = std::move(printed);
  return report;
}

namespace {

// When no configuration directory is found, falls back on the one asked for, or on the standard
// place, so that filters can still be looked up there.
std::string filterConfigDir(const std::string& configDir) {
  common::Result<std::string> dir = conf::findConfigDir(configDir);
  if (dir.ok()) return dir.value();
  return configDir.empty() ? "/etc/ulvo" : configDir;
}

}  // namespace

ctl::FilterList runFilters(const std::string& configDir) {
  ctl::FilterList list;
  list.dirs = conf::filterDirs(filterConfigDir(configDir));
  for (const conf::Filter& f : conf::listFilters(list.dirs, &list.errors))
    list.filters.push_back(
        {f.Name, f.Service, f.Log, f.Description, f.Path, f.VariantOf, {}, f.Versions});
  // A second pass, since a filter may be listed before or after the one it widens: if b is a
  // variant of a, b is added to a's variants. A variantOf that names no listed filter adds
  // nothing. The list must not grow here, as both loops hold references into it.
  for (const ctl::FilterEntry& v : list.filters)
    for (ctl::FilterEntry& f : list.filters)
      if (!v.variantOf.empty() && v.variantOf == f.name) f.variants.push_back(v.name);
  return list;
}

std::string runSuggest(const std::string& configDir) {
  const std::string dir = filterConfigDir(configDir);
  // From filter name to what its rule reads. emplace keeps the first entry, so when two enabled
  // rules take the same filter, the earlier rule's text stands. A configuration that does not load
  // leaves the map empty, and the suggestions are made as if no filter were in use.
  std::map<std::string, std::string> enabled;
  conf::Loaded loaded = conf::load(dir);
  if (loaded.config.ok())
    for (const conf::LogfileRule& r : loaded.config->LogMonitor)
      if (r.Enable && !r.Filter.empty()) enabled.emplace(r.Filter, readsText(r));
  return suggestRules(conf::listFilters(conf::filterDirs(dir), nullptr), enabled, "");
}

}  // namespace ctl
