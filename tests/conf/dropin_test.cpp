// Drop-ins: what each kind of conf.d/*.xml does to the configuration of a
// fixed config.xml, told through the effective settings ulvoctl check
// prints, and the drop-ins that stop the load with their file's name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "support/support.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

using Lines = std::vector<std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;  // conf.d/NAME, content

// Adds no line breaks, so a document built here is one line and an error column can be counted
// from the opening tag.
std::string doc(const std::string& body) { return "<config>" + body + "</config>"; }
// Gives a fragment, not a document: callers still wrap it in doc(). Each call brings its own
// logmonitor element around a single rule.
std::string logRule(const std::string& inner) {
  return "<logmonitor><logfilerule>" + inner + "</logfilerule></logmonitor>";
}

// Each TEST_F gets a new fixture and with it its own TempDir, so nothing written under conf.d/
// reaches another test. Within one test the directory is shared by every step, which is why loops
// have to clear or overwrite what the step before left.
class DropIns : public ::testing::Test {
 protected:
  // Of the three logs, config.xml uses only ssh.log and web.log; new.log is for the case that adds
  // a rule. The ssh rule leaves out findtime while web gives 600, so the expected lines cover both
  // a default and a set value.
  void SetUp() override {
    writeFile(dir.file("trusted-ip.txt"), "");
    writeFile(dir.file("trusted-dns.txt"), "");
    for (const char* f : {"ssh.log", "web.log", "new.log"}) writeFile(dir.file(f), "");
    // ssh runs; web is there but disabled, as the package ships its rules.
    writeFile(dir.file("config.xml"),
              doc("<settings><log><level>3</level></log></settings>"
                  "<honeypot><honeypotrule><name>hp</name><bind>:2323</bind>"
                  "<enable>true</enable></honeypotrule></honeypot><logmonitor>"
                  "<logfilerule><name>ssh</name><logpath>" +
                  dir.file("ssh.log") +
                  "</logpath><error>Failed</error><ip>from (\\S+)</ip><timesmax>3</timesmax>"
                  "<interval>5</interval><enable>true</enable></logfilerule>"
                  "<logfilerule><name>web</name><logpath>" +
                  dir.file("web.log") +
                  "</logpath><error>denied</error><ip>client (\\S+)</ip><timesmax>5</timesmax>"
                  "<interval>5</interval><findtime>600</findtime><enable>false</enable>"
                  "</logfilerule></logmonitor>"));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // conf.d/.
    ASSERT_EQ(mkdir(dir.file("conf.d").c_str(), 0755), 0);
  }

  // Writes in list order, not name order. The case with two drop-ins relies on this: it lists
  // b.xml before a.xml to show that the order of writing does not matter.
  void write(const Files& files) {
    for (const auto& [name, content] : files) writeFile(dir.file("conf.d/" + name), content);
  }

  // What ulvoctl check would list; a failed load gives its Fatal text.
  Lines effective() {
    // last and unknown are set only after a successful load; after a failed one they still hold
    // the values of the load before. Check them only where the returned lines were not a FATAL
    // one.
    conf::Loaded loaded = conf::load(dir.path);
    if (!loaded.config.ok()) return {"FATAL " + loaded.config.error()};
    last = loaded.config.value();
    unknown = loaded.unknown;
    return conf::effectiveSettings(last, "/run/s");
  }

  // config.xml's lines, which a drop-in changes.
  Lines base() {
    // The order is part of the expectation, since tests compare whole vectors and address lines by
    // the indices in Line. config.xml sets none of the firewall, Docker and IPv6 values, so those
    // lines show defaults, as does findtime 0 of ssh. Its log level 3 has no line here and has to
    // be checked through last.
    return {"firewall mode: iptables",
            "Docker support: off",
            "IPv6 prefix: 128",
            "control socket: /run/s",
            "honeypot rule \"hp\": port :2323",
            "log-file rule \"ssh\": file " + dir.file("ssh.log") +
                ", interval 5, timesmax 3, findtime 0",
            "log-file rule \"web\" (disabled): file " + dir.file("web.log") +
                ", interval 5, timesmax 5, findtime 600"};
  }

  TempDir dir;
  conf::Config last;
  std::vector<std::string> unknown;
};

// Positions in the vector from base(), counted from 0: the IPv6 line is third, hence 2. A line
// added to or moved in base() means renumbering these. The enum is unscoped so that its values
// serve directly as map keys and in iterator arithmetic.
enum Line : size_t { kIPv6 = 2, kHoneypot = 4, kSsh = 5, kWeb = 6 };

// Compares the complete output in each case, so a drop-in that altered some unrelated line would
// fail as surely as one that had no effect.
TEST_F(DropIns, EachOverrideChangesWhatItGivesAndNothingElse) {
  const std::string web = dir.file("web.log"), ssh = dir.file("ssh.log");
  struct Case {
    std::string what;
    Files files;
    std::map<size_t, std::string> changed;  // lines of base() that differ
    Lines added;                            // after them
  };
  // Overrides merge value by value, not rule by rule. With a.xml giving timesmax 7 and interval 1,
  // and b.xml giving timesmax 9, the ssh line ends with interval 1 from a.xml and timesmax 9 from
  // b.xml. An empty element counts as given too: the empty logpath clears web's file so that the
  // journal can take its place.
  const std::vector<Case> cases = {
      {"enable a shipped rule",
       {{"10-local.xml", doc(logRule("<name>web</name><enable>true</enable>"))}},
       {{kWeb, "log-file rule \"web\" (enabled in conf.d/10-local.xml): file " + web +
                   ", interval 5, timesmax 5, findtime 600"}},
       {"drop-in conf.d/10-local.xml: log-file rule \"web\": enable"}},
      {"raise a timesmax",
       {{"10-local.xml", doc(logRule("<name>ssh</name><timesmax>10</timesmax>"))}},
       {{kSsh, "log-file rule \"ssh\": file " + ssh +
                   ", interval 5, timesmax 10 (conf.d/10-local.xml), findtime 0"}},
       {"drop-in conf.d/10-local.xml: log-file rule \"ssh\": timesmax"}},
      {"add a new rule",
       {{"20-new.xml", doc(logRule("<name>new</name><logpath>" + dir.file("new.log") +
                                   "</logpath><error>bad</error><ip>(\\S+)$</ip><timesmax>2"
                                   "</timesmax><interval>7</interval><enable>true</enable>"))}},
       {},
       {"log-file rule \"new\" (conf.d/20-new.xml): file " + dir.file("new.log") +
            ", interval 7, timesmax 2, findtime 0",
        "drop-in conf.d/20-new.xml: new log-file rule \"new\""}},
      {"override settings, shown and not",
       {{"10-local.xml",
         doc("<settings><ipv6><prefix>64</prefix></ipv6><log><level>5</level></log></settings>")}},
       {{kIPv6, "IPv6 prefix: 64 (conf.d/10-local.xml)"}},
       {"drop-in conf.d/10-local.xml: settings/ipv6/prefix; settings/log/level"}},
      {"two drop-ins, in name order whatever order they were written in",
       {{"b.xml", doc(logRule("<name>ssh</name><timesmax>9</timesmax>"))},
        {"a.xml", doc(logRule("<name>ssh</name><timesmax>7</timesmax><interval>1</interval>"))}},
       {{kSsh, "log-file rule \"ssh\": file " + ssh +
                   ", interval 1 (conf.d/a.xml), timesmax 9 (conf.d/b.xml), findtime 0"}},
       {"drop-in conf.d/a.xml: log-file rule \"ssh\": timesmax, interval",
        "drop-in conf.d/b.xml: log-file rule \"ssh\": timesmax"}},
      {"only names ending in .xml that are not hidden",
       {{"README", "Put your overrides here.\n"},
        {"10-local.xml.dpkg-dist", "<config><broken"},
        {"10-local.xml~", "<config><broken"},
        {".10-local.xml", "<config><broken"},
        {"xml", "<config><broken"}},
       {},
       {}},
      {"a rule of the other kind with the same name is a new rule",
       {{"10-local.xml", doc("<honeypot><honeypotrule><name>ssh</name><bind>:2222</bind>"
                             "<enable>true</enable></honeypotrule></honeypot>")}},
       {},
       {"drop-in conf.d/10-local.xml: new honeypot rule \"ssh\""}},
      {"a drop-in that names a rule and gives nothing else",
       {{"10-local.xml", doc(logRule("<name>ssh</name>") + "<honeypot/>")}},
       {},
       {"drop-in conf.d/10-local.xml: log-file rule \"ssh\": no change"}},
      {"a source switched, a honeypot moved and disabled",
       {{"10-local.xml",
         doc(logRule("<name>web</name><logpath></logpath><journal>_SYSTEMD_UNIT=web.service"
                     "</journal>") +
             "<honeypot><honeypotrule><name>hp</name><bind>:2424</bind><enable>false</enable>"
             "</honeypotrule></honeypot>")}},
       {{kHoneypot,
         "honeypot rule \"hp\" (disabled in conf.d/10-local.xml): port :2424 "
         "(conf.d/10-local.xml)"},
        {kWeb,
         "log-file rule \"web\" (disabled): journal _SYSTEMD_UNIT=web.service "
         "(conf.d/10-local.xml), interval 5, timesmax 5, findtime 600"}},
       {"drop-in conf.d/10-local.xml: honeypot rule \"hp\": bind, enable; log-file rule \"web\": "
        "logpath, journal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the drop-ins of the previous case, which would otherwise be merged into this one.
    std::filesystem::remove_all(dir.file("conf.d"));
    ASSERT_EQ(mkdir(dir.file("conf.d").c_str(), 0755), 0);
    write(c.files);
    Lines want = base();
    // Replacement comes before any insertion, because the indices are valid only while want still
    // has the layout of base().
    for (const auto& [at, line] : c.changed) want[at] = line;
    want.insert(want.end(), c.added.begin(), c.added.end());
    // added can only append, but a new honeypot rule is listed right after the existing one, ahead
    // of the log-file rules. Its line therefore goes in at index 4 + 1 = 5, which moves ssh to 6
    // and web to 7.
    if (c.what.starts_with("a rule of the other kind"))
      want.insert(want.begin() + kHoneypot + 1,
                  "honeypot rule \"ssh\" (conf.d/10-local.xml): port :2222");
    // This call also refills last and unknown, which the checks below read, so it has to come
    // first.
    EXPECT_EQ(effective(), want);
    // What a drop-in does not give stays config.xml's.
    const conf::LogfileRule& sshRule = last.LogMonitor.at(0);
    // The patterns appear in no printed line, so they are read from the configuration itself.
    // Indices 0 and 1 hold in every case because a new log-file rule lands after the two of
    // config.xml.
    EXPECT_EQ(sshRule.Error, "Failed");
    EXPECT_EQ(sshRule.IP, "from (\\S+)");
    EXPECT_TRUE(sshRule.Enable);
    EXPECT_EQ(last.LogMonitor.at(1).Error, "denied");
    EXPECT_TRUE(unknown.empty());
  }
  // One case above raised the level to 5; last now holds the final case, which gives no level. A
  // case appended to the table must not set one either, or this fails.
  EXPECT_EQ(last.Settings.LogLevel, 3) << "config.xml's, once no drop-in sets it";
}

// An empty conf.d/, or none, is config.xml alone.
TEST_F(DropIns, NoDropInIsConfigXmlAlone) {
  EXPECT_EQ(effective(), base());
  // rmdir removes only an empty directory, which conf.d/ is here as this test writes no drop-in.
  // The two loads thus cover an empty directory and an absent one.
  rmdir(dir.file("conf.d").c_str());
  EXPECT_EQ(effective(), base());
  EXPECT_TRUE(last.DropIns.empty());
  EXPECT_TRUE(last.SettingOrigin.empty());
}

// A broken drop-in stops the load as a broken config.xml does, naming the
// file and where in it; so does a conf.d/ that cannot be read, and one
// that names a rule by its filter overrides the rule of that filter.
TEST_F(DropIns, ABrokenDropInStopsTheLoadNamingItsFile) {
  const std::string file = dir.file("conf.d/10-local.xml");
  const std::string xmllint = " Check with xmllint if file XML conform.\n";
  struct Case {
    // fatal is the bare error text; the loop puts "FATAL " in front, as effective() does.
    std::string what, content, fatal;
  };
  // Positions are line and column, both from 1. For the bad integer, the tags and the name up to
  // the value take 59 characters and "ten" three more, so column 63 is where the closing timesmax
  // tag starts. The oversized content is one byte above the limit and is all spaces, yet the
  // expected error is about size, not XML.
  const std::vector<Case> cases = {
      {"not well-formed", "<config>\n  <settings>\n</config>\n",
       "Failed encode configuration file \"" + file + "\"" + xmllint + file +
           ":3:3: mismatched tag"},
      {"a value that is no integer", doc(logRule("<name>ssh</name><timesmax>ten</timesmax>")),
       "Failed encode configuration file \"" + file + "\"" + xmllint + file +
           ":1:63: invalid value \"ten\" in element config/logmonitor/logfilerule/timesmax"},
      {"empty", "",
       "Failed encode configuration file \"" + file + "\"" + xmllint + file +
           ":1:1: no element found"},
      {"too large", std::string(conf::kMaxConfigBytes + 1, ' '),
       "Failed read config file \"" + file + "\" - larger than " +
           std::to_string(conf::kMaxConfigBytes) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A valid drop-in that sorts before the broken one: the error has to name the second file, not
    // simply the first one read.
    writeFile(dir.file("conf.d/00-fine.xml"), doc(""));
    writeFile(file, c.content);
    EXPECT_EQ(effective(), Lines{"FATAL " + c.fatal});
  }
  // The path must be free before mkdir can make a directory of the same name.
  unlink(file.c_str());

  // The name ends in .xml, so the entry is selected as a drop-in and then refused for not being a
  // regular file; it is not silently passed over.
  ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
  EXPECT_EQ(effective(),
            Lines{"FATAL Failed read config file \"" + file + "\" - not a regular file"});
  rmdir(file.c_str());

  // conf.d/ itself must be a directory that can be listed.
  std::filesystem::remove_all(dir.file("conf.d"));
  // 00-fine.xml was still in conf.d/, hence the recursive removal above before a plain file can
  // take the directory's name.
  writeFile(dir.file("conf.d"), "");
  EXPECT_EQ(effective(), Lines{"FATAL Failed read configuration directory \"" + dir.file("conf.d") +
                               "\" - not a directory"});
}

// A misspelt element of a drop-in is said with the file it is in; the rest
// of the drop-in counts.
TEST_F(DropIns, UnknownElementsNameTheirDropIn) {
  // Element names are case-sensitive: timesMax is not timesmax, so the limit stays at 3 while the
  // interval beside it goes from 5 to 9.
  write({{"10-local.xml", doc(logRule("<name>ssh</name><timesMax>10</timesMax><interval>9"
                                      "</interval>"))}});
  conf::Loaded loaded = conf::load(dir.path);
  ASSERT_TRUE(loaded.config.ok()) << loaded.config.error();
  EXPECT_EQ(loaded.unknown, Lines{"conf.d/10-local.xml:config/logmonitor/logfilerule/timesMax"});
  EXPECT_EQ(loaded.config->LogMonitor.at(0).TimesMax, 3);
  EXPECT_EQ(loaded.config->LogMonitor.at(0).Interval, 9);
  // front() and back() below are undefined on an empty vector, so this has to be an ASSERT.
  ASSERT_FALSE(loaded.notes.empty());
  EXPECT_EQ(loaded.notes.front().text,
            "unknown element conf.d/10-local.xml:config/logmonitor/logfilerule/timesMax is "
            "ignored - check its spelling");
  EXPECT_EQ(loaded.notes.back().kind, conf::Note::Debug);
  EXPECT_EQ(loaded.notes.back().text, "Read drop-in " + dir.file("conf.d/10-local.xml"));
}

// The package's README in conf.d/ shows the override that enables a
// shipped rule: it does so on the shipped configuration, and the README
// itself is passed over.
TEST(ShippedDropIns, TheReadmeOverrideEnablesNginxAuth) {
  TempDir dir;
  const std::string src = testsupport::sourceDir();
  for (const char* f : {"config.xml", "trusted-ip.txt", "trusted-dns.txt"})
    std::filesystem::copy(src + "/dist/etc/" + f, dir.file(f));
  // A link makes the source tree's filters available under the configuration directory without
  // copying them.
  std::filesystem::create_directory_symlink(src + "/filters", dir.file("filters"));
  ASSERT_EQ(mkdir(dir.file("conf.d").c_str(), 0755), 0);
  const std::string readme = testsupport::readFile(src + "/dist/etc/conf.d/README");
  std::filesystem::copy(src + "/dist/etc/conf.d/README", dir.file("conf.d/README"));
  std::string example;
  // Takes the first line that begins with the tag in column 1. The README's example therefore has
  // to stay on one line and unindented, or the wrong text or none is found.
  for (const std::string& line : testsupport::splitLines(readme))
    if (example.empty() && line.starts_with("<config>")) example = line;
  ASSERT_NE(example, "") << readme;
  writeFile(dir.file("conf.d/10-nginx.xml"), example);
  // The host's nginx log is not the test's: a later drop-in points there.
  writeFile(dir.file("error.log"), "");
  // 20- sorts after 10-, so this logpath is applied last. It gives no enable, which leaves the
  // README's example as the only drop-in that can switch the rule on.
  writeFile(dir.file("conf.d/20-test.xml"), doc(logRule("<name>nginx-auth</name><logpath>" +
                                                        dir.file("error.log") + "</logpath>")));
  conf::Loaded loaded = conf::load(dir.path);
  ASSERT_TRUE(loaded.config.ok()) << loaded.config.error();
  EXPECT_TRUE(loaded.unknown.empty());
  std::vector<std::string> enabled;
  for (const conf::LogfileRule& r : loaded.config->LogMonitor)
    if (r.Enable) enabled.push_back(r.Name + " " + std::to_string(r.TimesMax));
  // The full list is compared, so the test also fails if the shipped configuration enables some
  // further rule, or if either timesmax is no longer 5.
  EXPECT_EQ(enabled, (Lines{"openssh 5", "nginx-auth 5"}));
}

}  // namespace
