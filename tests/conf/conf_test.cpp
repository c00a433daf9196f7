// Configuration loader and trust lists, in-process: the load gives its
// Fatal text back, so every case is a plain call. Only the search for the
// directory runs the daemon binary, to see main log that text and stop.
#include "conf/conf.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>

#include "common/pattern.h"
#include "support/support.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// One enabled, complete honeypot rule: enough for a document to load.
const std::string kHoneypot =
    "<honeypot><honeypotrule><name>hp</name><bind>:2323</bind><enable>true</enable></"
    "honeypotrule></honeypot>";

// Puts the body on the first line, right behind the eight characters of the opening tag. The
// columns expected in the failure cases count on this: an element <x> starts at column 9 and its
// text at column 12.
std::string doc(const std::string& body) { return "<config>" + body + "</config>"; }

// Each call makes a logmonitor element of its own. Calls can be joined to give several rules,
// since repeated elements add to the list.
std::string logRule(const std::string& inner) {
  return "<logmonitor><logfilerule>" + inner + "</logfilerule></logmonitor>";
}

// An enabled log-file rule with every value given, so no default applies.
std::string fullLogRule(const std::string& name, const std::string& logpath,
                        const std::string& error, const std::string& exclude = "",
                        const std::string& ip = "(\\d+)") {
  // The values go into the document as they are, without escaping. A pattern holding a < must be
  // passed as &lt;, as the look-behind case does.
  return logRule("<name>" + name + "</name><logpath>" + logpath + "</logpath><error>" + error +
                 "</error><exclude>" + exclude + "</exclude><ip>" + ip +
                 "</ip><timesmax>3</timesmax><interval>60</interval><enable>true</enable>");
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. An empty search text would be found at each step and the loop would not
  // end.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// What a load said, as the daemon says it: its log lines without their
// stamps, and its echo on standard output.
struct Output {
  // The log and the echo are kept apart here, so a test can check each alone but not their order.
  // failedLoad collects both in one string for the cases where the order counts.
  std::vector<std::string> log;
  std::string out;
};

Output said(const conf::Notes& notes) {
  Output o;
  std::string log;
  logging::Logger logger;
  logger.loglevel = 5;
  logger.sink = [&](std::string_view line) { log += line; };
  // The load itself prints nothing; it records notes, and tell plays them back to a logger and an
  // echo function. Both end in strings here, so no output has to be captured.
  conf::tell(notes, logger, [&](std::string_view echo) { o.out += echo; });
  o.log = testsupport::unstampLines(log);
  return o;
}

conf::Config load(const std::string& dir, Output* o) {
  conf::Loaded r = conf::load(dir);
  EXPECT_TRUE(r.config.ok()) << r.config.error();
  *o = said(r.notes);
  // After a failed load the caller gets an empty configuration, so the test goes on and reports
  // its other checks. Tests that index a rule list assert its size first for that reason.
  return r.config.ok() ? std::move(r.config).value() : conf::Config{};
}

// The list's pattern, and what reading it said.
std::string trustList(const std::string& path, Output* o) {
  conf::Notes notes;
  common::Result<conf::TrustList> list = conf::trustListPattern(path, notes);
  EXPECT_TRUE(list.ok()) << list.error();
  *o = said(notes);
  // The word stands for a failed read. An empty string would not do, because it is the proper
  // result for an empty list.
  return list.ok() ? list->pattern : "unset";
}

// ---------------------------------------------------------------------------
// Loads that succeed.

// Every row of the settings table says what a reload does with it and who
// applies it: a row without a class would be loaded, shown, and silently
// never applied by a reload.
TEST(SettingsTable, EveryRowHasAReloadClassAndItsApplier) {
  using conf::Applier;
  // Says which parts may apply a row of each reload class. Live rows may belong to one of five
  // parts, the other classes to one each. Unset, or a class added later without a case here, ends
  // in false and fails its row.
  auto applies = [](conf::Reload r, Applier a) {
    switch (r) {
      case conf::Reload::restart: return a == Applier::startUp;
      case conf::Reload::rule: return a == Applier::detectors;
      case conf::Reload::fleet: return a == Applier::fleet;
      case conf::Reload::live:
        return a == Applier::logger || a == Applier::blocker || a == Applier::lists ||
               a == Applier::notifier || a == Applier::policy;
      case conf::Reload::Unset: break;
    }
    return false;
  };
  std::set<std::string_view> paths;
  for (const conf::SettingRow& row : conf::settingRows()) {
    EXPECT_NE(row.reload, conf::Reload::Unset) << row.path << " has no reload class";
    EXPECT_NE(row.applier, conf::Applier::Unset) << row.path << " names no part applying it";
    EXPECT_TRUE(row.value) << row.path;
    // insert reports whether the path was new, so a path listed twice fails here.
    EXPECT_TRUE(paths.insert(row.path).second) << row.path << " twice";
    // A restart row is refused by name; the others are applied by the part
    // their class names.
    EXPECT_TRUE(applies(row.reload, row.applier)) << row.path;
    // A label and the restart class go together: a row has a label exactly when a reload refuses
    // it by name.
    EXPECT_EQ(row.reload == conf::Reload::restart, row.label != nullptr) << row.path;
  }
  // Two rows known to exist. With an empty table the loop above would check nothing and pass.
  EXPECT_TRUE(paths.count("settings/firewall/mode"));
  EXPECT_TRUE(paths.count("logmonitor/logfilerule/findtime"));
}

// A rule runs as it did only while every rule row gives it the same
// value: a field given in the document restarts the rule when it changes.
TEST(SettingsTable, EveryRuleRowDecidesWhetherARuleRunsAsItDid) {
  for (const conf::SettingRow& row : conf::settingRows()) {
    if (row.reload != conf::Reload::rule) continue;
    conf::Config was, is;
    // Both sides get one rule of each kind, all alike, so the single value stored below is the
    // only difference between them.
    for (conf::Config* c : {&was, &is}) {
      c->Honeypot.emplace_back();
      c->LogMonitor.emplace_back();
      c->BlockLists.emplace_back();
    }
    // The text 1 has to be readable for each rule row, whatever its type, and has to differ from
    // that field's default. Otherwise the two rules would still compare as equal and the test
    // would fail.
    ASSERT_TRUE(row.store(is, "1")) << row.path;
    EXPECT_TRUE(conf::sameRule(was.Honeypot[0], was.Honeypot[0])) << row.path;
    EXPECT_TRUE(conf::sameRule(was.LogMonitor[0], was.LogMonitor[0])) << row.path;
    const bool honeypot = row.path.starts_with("honeypot/");
    // A row under honeypot/ must change the honeypot rule and leave the log rule alone; a row
    // elsewhere must do the reverse. A rule row belonging to a third kind of rule would fail here.
    EXPECT_EQ(conf::sameRule(was.Honeypot[0], is.Honeypot[0]), !honeypot) << row.path;
    EXPECT_EQ(conf::sameRule(was.LogMonitor[0], is.LogMonitor[0]), honeypot) << row.path;
  }
  // The prefix of a log rule does not come from a field of the rule: the load copies it from the
  // settings. It has to count in the comparison all the same, or a changed setting would leave
  // running rules with the old length.
  conf::LogfileRule a, b;
  b.IPv6Prefix = 64;
  EXPECT_FALSE(conf::sameRule(a, b)) << "the prefix the load writes in";
}

TEST(ConfigLoad, DocumentIsReadExactly) {
  TempDir dir;
  writeFile(dir.file("app.log"), "");
  writeFile(dir.file("trusted-ip.txt"), "^127\\.\n");
  writeFile(dir.file("trusted-dns.txt"), "\\.example\\.org$\n");
  const std::string logpath = dir.file("app.log");
  // One document with many oddities at once: a root of another name, elements that are not known,
  // repeated elements, blanks around values, CDATA, character references, and junk behind the
  // root's end tag, which must not refuse the load.
  writeFile(
      dir.file("config.xml"),
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<!-- any root name -->\n"
      "<ulvo version=\"2\">\n"
      "  <Common><DataFile>/elsewhere</DataFile><TrustedIP>x</TrustedIP></Common>\n"
      "  <settings><supportDocker><enable> True\n</enable></supportDocker></settings>\n"
      "  <honeypot>\n"
      "    <honeypotrule id=\"1\"><name>  first "
      "\n</name><bind>:2323</bind><enable>1</enable></honeypotrule>\n"
      "    "
      "<honeypotrule><name>a</name><name>second</name><bind>127.0.0.1:2424</bind></honeypotrule>\n"
      "  </honeypot>\n"
      "  <logmonitor>\n"
      "    <logfilerule>\n"
      "      <name>web<note>dropped</note> log</name>\n"
      "      <logpath>" +
          logpath +
          "</logpath>\n"
          "      <error><![CDATA[GET /a<b&c]]></error>\n"
          "      <exclude>x&lt;y&amp;z&#65;&#x42;&quot;&apos;&gt;</exclude>\n"
          "      <ip>^(\\S+) </ip>\n"
          "      <timesmax>+7</timesmax>\n"
          "      <interval>\n  30 \n</interval>\n"
          "      <enable>t</enable>\n"
          "      <unknown><enable>false</enable></unknown>\n"
          "    </logfilerule>\n"
          "  </logmonitor>\n"
          "  "
          "<honeypot><honeypotrule><name>third</name><bind>:1</bind><enable>F</enable></"
          "honeypotrule></honeypot>\n"
          "  <settings><supportdocker><enable>false</enable></supportdocker></settings>\n"
          "</ulvo>\n"
          "trailing junk <<< &undeclared; \xff\n");
  Output o;
  conf::Config cfg = load(dir.path, &o);

  // The path is derived from the directory given to the load. The DataFile and TrustedIP elements
  // in the document are unknown elements and do not reach these fields.
  EXPECT_EQ(cfg.Common.DataFile, dir.path + "/ipdb.csv");
  EXPECT_EQ(cfg.Common.TrustedIP, "^127\\.");
  EXPECT_EQ(cfg.Common.TrustedDNS, "\\.example\\.org$");
  EXPECT_TRUE(cfg.Settings.SupportDocker);  // the lower-case supportdocker is another element

  ASSERT_EQ(cfg.Honeypot.size(), 3u);
  // Names and patterns keep their blanks and line breaks, since a blank may be part of a pattern.
  // Booleans and numbers are read with the blanks around them left out, as the enable and interval
  // values here show.
  EXPECT_EQ(cfg.Honeypot[0].Name, "  first \n");
  EXPECT_EQ(cfg.Honeypot[0].Bind, ":2323");
  EXPECT_TRUE(cfg.Honeypot[0].Enable);
  EXPECT_EQ(cfg.Honeypot[1].Name, "second");  // the later element wins
  EXPECT_FALSE(cfg.Honeypot[1].Enable);       // no enable: disabled
  EXPECT_EQ(cfg.Honeypot[2].Name, "third");   // a second honeypot element adds to the list
  EXPECT_FALSE(cfg.Honeypot[2].Enable);

  ASSERT_EQ(cfg.LogMonitor.size(), 1u);
  const conf::LogfileRule& r = cfg.LogMonitor[0];
  EXPECT_EQ(r.Name, "web log");  // text of the element itself, not of its children
  EXPECT_EQ(r.LogPath, logpath);
  EXPECT_EQ(r.Error, "GET /a<b&c");
  // Shows the references resolved: &#65; is the letter A, &#x42; is hexadecimal for 66 and so B,
  // and the five named ones give the characters that XML predefines.
  EXPECT_EQ(r.Exclude, "x<y&zAB\"'>");
  EXPECT_EQ(r.IP, "^(\\S+) ");
  EXPECT_EQ(r.TimesMax, 7);
  EXPECT_EQ(r.Interval, 30);
  // The enable inside the unknown element says false. It belongs to that element and must not
  // overwrite the rule's own value.
  EXPECT_TRUE(r.Enable);

  // What it passes over it names, nothing else.
  for (const std::string& line : o.log)
    EXPECT_TRUE(line.starts_with("WARN |unknown element ")) << line;
  // Each list is echoed with a line break behind it, the address list first.
  EXPECT_EQ(o.out, "^127\\.\n\\.example\\.org$\n");
}

TEST(ConfigLoad, JournalRulesAndFindtime) {
  TempDir dir;
  writeFile(dir.file("app.log"), "");
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  // Gives the pattern, the count and the interval in each rule, so that no default is set and no
  // warning is logged. The check for an empty log below relies on it.
  auto rule = [](const std::string& name, const std::string& source, const std::string& findtime) {
    return "<logfilerule><name>" + name + "</name>" + source +
           "<error>x</error><ip>(y)</ip><timesmax>3</timesmax>"
           "<interval>5</interval>" +
           findtime + "<enable>true</enable></logfilerule>";
  };
  writeFile(
      dir.file("config.xml"),
      doc("<logmonitor>" +
          // The journal directory need not exist yet: the monitor waits for it.
          rule("ssh",
               "<journal> _SYSTEMD_UNIT=ssh.service + SYSLOG_IDENTIFIER=sshd </journal>"
               "<journaldir>" +
                   dir.file("none") + "</journaldir>",
               "<findtime>600</findtime>") +
          rule("system journal", "<journal>_SYSTEMD_UNIT=ssh.service</journal>", "") +
          rule("file", "<logpath>" + dir.file("app.log") + "</logpath>", "<findtime>0</findtime>") +
          // Both sources: the file need not exist, the journal may serve.
          rule("both",
               "<journal>_SYSTEMD_UNIT=ssh.service</journal><logpath>" + dir.file("none.log") +
                   "</logpath>",
               "<silentafter>0</silentafter>") +
          "</logmonitor>"));
  Output o;
  conf::Config cfg = load(dir.path, &o);
  EXPECT_EQ(o.log, std::vector<std::string>{});
  ASSERT_EQ(cfg.LogMonitor.size(), 4u);
  EXPECT_EQ(cfg.LogMonitor[3].LogPath, dir.file("none.log"));
  // Each inner list is one alternative, and a + in the text begins the next. This rule has a
  // single alternative, the ssh rule two with one match each.
  EXPECT_EQ(cfg.LogMonitor[3].JournalMatches,
            (common::JournalMatches{{"_SYSTEMD_UNIT=ssh.service"}}));
  // Zero is a value of its own and must survive, while a rule without the element gets the
  // default. silentAfter tells the two apart, so callers go through it.
  EXPECT_EQ(conf::silentAfter(cfg.LogMonitor[3]), 0);
  EXPECT_EQ(conf::silentAfter(cfg.LogMonitor[2]), conf::kDefaultSilentAfter);
  const conf::LogfileRule& ssh = cfg.LogMonitor[0];
  EXPECT_EQ(ssh.LogPath, "");
  // The text is kept as written, blanks included; the parsed form is held beside it in
  // JournalMatches.
  EXPECT_EQ(ssh.Journal, " _SYSTEMD_UNIT=ssh.service + SYSLOG_IDENTIFIER=sshd ");
  EXPECT_EQ(ssh.JournalDir, dir.file("none"));
  EXPECT_EQ(ssh.JournalMatches,
            (common::JournalMatches{{"_SYSTEMD_UNIT=ssh.service"}, {"SYSLOG_IDENTIFIER=sshd"}}));
  EXPECT_EQ(ssh.FindTime, 600);
  EXPECT_EQ(cfg.LogMonitor[1].JournalDir, "");
  // Without the element the value is 0, the same as when 0 is written out, so the two cannot be
  // told apart here.
  EXPECT_EQ(cfg.LogMonitor[1].FindTime, 0);
  EXPECT_EQ(cfg.LogMonitor[2].Journal, "");
  EXPECT_TRUE(cfg.LogMonitor[2].JournalMatches.empty());
}

TEST(ConfigLoad, DefaultsAreWarnedAndWrittenIntoTheRule) {
  TempDir dir;
  writeFile(dir.file("app.log"), "");
  // Pattern and interval are absent and timesmax is there but empty. An empty element counts as
  // absent, so it gets its default of 1 instead of being refused as a bad number.
  writeFile(
      dir.file("config.xml"),
      doc("<logmonitor>"
          "<logfilerule><name>ssh</name><logpath>" +
          dir.file("app.log") +
          "</logpath><error>Failed</error><timesmax></timesmax><enable>true</enable></logfilerule>"
          "</logmonitor>"));
  Output o;
  conf::Config cfg = load(dir.path, &o);

  ASSERT_EQ(cfg.LogMonitor.size(), 1u);
  EXPECT_EQ(cfg.LogMonitor[0].IP, "(\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})");
  EXPECT_EQ(cfg.LogMonitor[0].TimesMax, 1);
  EXPECT_EQ(cfg.LogMonitor[0].Interval, 2);
  EXPECT_EQ(cfg.LogMonitor[0].Exclude, "");
  // The whole log is compared, which also fixes the order: the trust lists are read before the
  // rules are checked, and the defaults follow in the order ip, timesmax, interval.
  EXPECT_THAT(o.log,
              testing::ElementsAre("WARN |File " + dir.path + "/trusted-ip.txt not found",
                                   "WARN |File " + dir.path + "/trusted-dns.txt not found",
                                   "WARN |Rule \"ssh\" set parameter <ip> default value "
                                   "\"(\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})\"",
                                   "WARN |Rule \"ssh\" set parameter <timesmax> default value 1",
                                   "WARN |Rule \"ssh\" set parameter <interval> default value 2"));
  EXPECT_EQ(o.out, "");
}

TEST(ConfigLoad, DisabledRulesAreNotChecked) {
  TempDir dir;
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  // Nearly everything in these two rules would fail an enabled rule: names are missing, the log
  // file does not exist and the patterns are invalid. The load succeeding shows that none of it is
  // looked at.
  writeFile(dir.file("config.xml"),
            doc("<honeypot><honeypotrule><enable>false</enable></honeypotrule></honeypot>" +
                logRule("<logpath>/no/such/file</logpath><error>(</error><exclude>a(?=b)</exclude>"
                        "<ip>(a)\\1</ip><enable>0</enable>")));
  Output o;
  conf::Config cfg = load(dir.path, &o);
  EXPECT_EQ(cfg.Honeypot.size(), 1u);
  ASSERT_EQ(cfg.LogMonitor.size(), 1u);
  EXPECT_EQ(cfg.LogMonitor[0].IP, "(a)\\1");  // no defaults either
  // Stays 0 where an enabled rule would have been given 1.
  EXPECT_EQ(cfg.LogMonitor[0].TimesMax, 0);
  EXPECT_TRUE(o.log.empty());
  EXPECT_EQ(o.out, "");
}

TEST(ConfigLoad, TrailingSlashIsKeptInDerivedPaths) {
  TempDir dir;
  writeFile(dir.file("config.xml"), doc(kHoneypot));
  Output o;
  // The directory is joined with a slash as it stands and is not tidied, so a slash at its end
  // appears twice. Both the derived path and the messages keep it.
  conf::Config cfg = load(dir.path + "/", &o);
  EXPECT_EQ(cfg.Common.DataFile, dir.path + "//ipdb.csv");
  EXPECT_THAT(o.log,
              testing::ElementsAre("WARN |File " + dir.path + "//trusted-ip.txt not found",
                                   "WARN |File " + dir.path + "//trusted-dns.txt not found"));
}

TEST(ConfigLoad, BooleanAndIntegerTexts) {
  TempDir dir;
  writeFile(dir.file("app.log"), "");
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  // Twelve spellings are accepted, in lower case, upper case or with a capital first letter. An
  // element that is empty, or holds nothing but a comment or an empty CDATA section, reads as
  // false. One with blanks alone is refused, which a later test shows.
  const std::pair<std::string, bool> bools[] = {
      {"1", true},           {"t", true},          {"T", true},
      {"TRUE", true},        {"true", true},       {"True", true},
      {"0", false},          {"f", false},         {"F", false},
      {"FALSE", false},      {"false", false},     {"False", false},
      {"", false},           {"\n\ttrue  ", true}, {"<![CDATA[]]>", false},
      {"<!-- c -->", false},
  };
  for (const auto& [text, want] : bools) {
    // The honeypot rule has to be there in each document, because a configuration without any rule
    // is refused.
    writeFile(dir.file("config.xml"), doc("<settings><supportDocker><enable>" + text +
                                          "</enable></supportDocker></settings>" + kHoneypot));
    Output o;
    EXPECT_EQ(load(dir.path, &o).Settings.SupportDocker, want) << "text: " << text;
  }
  // A plus sign and leading zeros are accepted, and 007 is 7, not an octal number. The last two
  // are the ends of the 64-bit range; the values one step beyond them are among the refused texts
  // further down.
  const std::pair<std::string, int64_t> ints[] = {
      {"+7", 7},
      {"-3", -3},
      {" 42\n", 42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  // In a disabled rule, which keeps its values as they were read (an
  // enabled one refuses negative values).
  for (const auto& [text, want] : ints) {
    writeFile(dir.file("config.xml"), doc(logRule("<name>r</name><logpath>" + dir.file("app.log") +
                                                  "</logpath><error>e</error><ip>(i)</ip>"
                                                  "<timesmax>" +
                                                  text + "</timesmax><interval>" + text +
                                                  "</interval><enable>0</enable>")));
    Output o;
    conf::Config cfg = load(dir.path, &o);
    ASSERT_EQ(cfg.LogMonitor.size(), 1u);
    EXPECT_EQ(cfg.LogMonitor[0].TimesMax, want) << "text: " << text;
    EXPECT_EQ(cfg.LogMonitor[0].Interval, want) << "text: " << text;
  }
}

TEST(ConfigLoad, IPv6PrefixSetting) {
  TempDir dir;
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  writeFile(dir.file("auth.log"), "");
  // Without a prefix element the length is 128, which is a single address. An element that is
  // there but empty is another matter: it reads as 0 and is refused, as one of the failure cases
  // shows.
  const std::pair<std::string, int64_t> cases[] = {{"", 128},
                                                   {"<ipv6></ipv6>", 128},
                                                   {"<ipv6><prefix>64</prefix></ipv6>", 64},
                                                   {"<ipv6><prefix> 1 </prefix></ipv6>", 1},
                                                   {"<ipv6><prefix>128</prefix></ipv6>", 128}};
  for (const auto& [settings, want] : cases) {
    // The log rule is needed for the second check, that the load copies the setting into each
    // rule. The length is not given in the rule itself.
    writeFile(dir.file("config.xml"), doc("<settings>" + settings + "</settings>" + kHoneypot +
                                          fullLogRule("auth", dir.file("auth.log"), "Failed")));
    Output o;
    conf::Config cfg = load(dir.path, &o);
    EXPECT_EQ(cfg.Settings.IPv6Prefix, want) << settings;
    // The log rules count IPv6 lines per network of that length.
    ASSERT_EQ(cfg.LogMonitor.size(), 1u);
    EXPECT_EQ(cfg.LogMonitor[0].IPv6Prefix, want) << settings;
  }
}

// The block policy: the settings' for every rule, a rule's own over them,
// and each text that does not read refuses the load, naming its element.
TEST(ConfigLoad, BlockPolicySettingsAndRules) {
  TempDir dir;
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  writeFile(dir.file("auth.log"), "");
  // A rule with its own times, mode and ports, kept in a variable because one of the bad cases
  // below reuses it with the ports exchanged.
  const std::string own =
      "<honeypot><honeypotrule><name>hp</name><bind>:2323</bind><enable>true</enable>"
      "<blocktimes>1d forever</blocktimes><mode>watch</mode><ports>443, 80</ports>"
      "</honeypotrule></honeypot>";
  writeFile(dir.file("config.xml"),
            doc("<settings><block><times> 10m 1w </times><forget>2d</forget>"
                "<ownaddresses>false</ownaddresses></block></settings>" +
                own + fullLogRule("auth", dir.file("auth.log"), "Failed")));
  Output o;
  const common::Policies p = conf::policiesOf(load(dir.path, &o));
  // The times are held in seconds: 10m is 600 and 1w is 7 x 86400 = 604800. In the same way the 2d
  // of forget become 172800.
  EXPECT_EQ(p.global.schedule, (std::vector<int64_t>{600, 604800}));
  EXPECT_EQ(p.forgetAfter, 172800);
  EXPECT_FALSE(p.trustOwnAddresses);
  const common::RulePolicy& hp = common::policyFor(p, "hp");
  // One day is 86400 seconds. The word forever becomes the constant kForever and here ends the
  // schedule.
  EXPECT_EQ(hp.schedule, (std::vector<int64_t>{86400, common::kForever}));
  EXPECT_EQ(hp.mode, common::WatchMode::watch);
  // The ports come back in ascending order, although the rule lists 443 first.
  EXPECT_EQ(hp.ports, (std::vector<uint16_t>{80, 443}));
  // This rule says nothing of its own, so it has the schedule of the settings, the mode block and
  // an empty port list.
  const common::RulePolicy& auth = common::policyFor(p, "auth");
  EXPECT_EQ(auth.schedule, p.global.schedule);
  EXPECT_EQ(auth.mode, common::WatchMode::block);
  EXPECT_TRUE(auth.ports.empty());

  // Without any of it: the defaults, as before.
  writeFile(dir.file("config.xml"), doc(kHoneypot));
  const common::Policies none = conf::policiesOf(load(dir.path, &o));
  EXPECT_EQ(none.global.schedule, common::defaultSchedule());
  EXPECT_EQ(none.forgetAfter, common::kDefaultForget);
  EXPECT_TRUE(none.trustOwnAddresses);

  const std::pair<std::string, std::string> bad[] = {
      {"<settings><block><times>10m soon</times></block></settings>" + kHoneypot,
       "Setting <block><times> is \"10m soon\" - use durations such as 10m 1h 1d 1w or "
       "forever"},
      {"<settings><block><forget>0d</forget></block></settings>" + kHoneypot,
       "Setting <block><forget> is \"0d\""},
      {"<settings><block><mode>log</mode></block></settings>" + kHoneypot,
       "Setting <block><mode> is \"log\" - use block or watch"},
      {"<settings><block><ownaddresses>maybe</ownaddresses></block></settings>" + kHoneypot,
       "Setting <block><ownaddresses> is \"maybe\""},
      {replaceAll(own, "443, 80", "0"),
       "Honeypot rule \"hp\" <ports> is \"0\" - use ports such as 22 or 80,443"},
  };
  for (const auto& [body, fatal] : bad) {
    writeFile(dir.file("config.xml"), doc(body));
    conf::Loaded r = conf::load(dir.path);
    ASSERT_FALSE(r.config.ok()) << body;
    // Searches for the expected text within the message, as some cases give just its beginning.
    EXPECT_NE(r.config.error().find("Invalid configuration. " + fatal), std::string::npos)
        << r.config.error();
  }
}

// A CIDR line trusts its network; the pattern, the echo and the logged
// text stay what the lines give as patterns.
TEST(ConfigLoad, CidrLinesOfTheAddressListTrustTheirNetworks) {
  TempDir dir;
  writeFile(dir.file("config.xml"), doc(kHoneypot));
  // Three of the lines are networks. The single address has no slash, and the last line has a
  // length beyond 32, so both stay patterns. Blanks around a line are dropped before it is judged,
  // and the mapped network of length 112 becomes an IPv4 one of 112 - 96 = 16.
  writeFile(dir.file("trusted-ip.txt"),
            "# lan\n^127\\.\n10.0.0.0/8\n 2001:DB8::/32 "
            "\n10.0.0.1\n::ffff:192.168.0.0/112\n10.0.0.0/33\n");
  writeFile(dir.file("trusted-dns.txt"), "10.0.0.0/8\n");
  Output o;
  conf::Config cfg = load(dir.path, &o);
  const std::string joined =
      "^127\\.|10.0.0.0/8|2001:DB8::/32|10.0.0.1|::ffff:192.168.0.0/112|10.0.0.0/33";
  EXPECT_EQ(o.out, joined + "\n10.0.0.0/8\n");
  EXPECT_EQ(cfg.Common.TrustedIP, joined);
  ASSERT_EQ(cfg.Common.TrustedNetworks.size(), 3u);
  const auto trusted = [&](const std::string& ip) {
    for (const common::Network& n : cfg.Common.TrustedNetworks)
      if (common::contains(n, ip)) return true;
    return common::matchesNonEmpty(*cfg.Common.TrustedIPPattern, ip);
  };
  for (const char* ip :
       {"127.0.0.1", "10.200.0.1", "2001:db8:ffff::1", "192.168.3.3", "110.0.0.15"})
    EXPECT_TRUE(trusted(ip)) << ip;
  for (const char* ip : {"11.0.0.1", "2001:db9::1", "192.169.0.1", "172.16.0.1"})
    EXPECT_FALSE(trusted(ip)) << ip;
  // Taken as a pattern, the line would need the characters /8 in the text, which no address has.
  // The trust in this address therefore comes from the network alone.
  EXPECT_FALSE(common::matchesNonEmpty(*cfg.Common.TrustedIPPattern, "10.200.0.1"))
      << "a network is no pattern";
  // The name list has no networks: the same line stays a pattern there and does not match a host
  // name that merely begins with an address of that range.
  EXPECT_FALSE(common::matchesNonEmpty(*cfg.Common.TrustedDNSPattern, "10.0.0.1.example.org"));
}

TEST(ConfigLoad, RuleNamesUpToTheLimit) {
  TempDir dir;
  writeFile(dir.file("app.log"), "");
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  // Exactly the longest name allowed; the failure cases have one that is a byte longer. A honeypot
  // rule and a log rule may bear the same name.
  const std::string name(conf::kMaxRuleName, 'n');
  writeFile(dir.file("config.xml"),
            doc("<honeypot><honeypotrule><name>" + name +
                "</name><bind>:1</bind><enable>1</enable></honeypotrule></honeypot>" +
                fullLogRule(name, dir.file("app.log"), "x")));
  Output o;
  conf::Config cfg = load(dir.path, &o);
  ASSERT_EQ(cfg.LogMonitor.size(), 1u);
  EXPECT_EQ(cfg.Honeypot[0].Name, name);
  EXPECT_EQ(cfg.LogMonitor[0].Name, name);
}

TEST(ConfigLoad, DecodeConfigGivesTheDocumentAsLoadReadsIt) {
  // Decoding works on the text alone: no directory, no trust lists and no check of the rules. It
  // gives nothing for a document that is not well-formed.
  std::optional<conf::Decoded> decoded = conf::decodeConfig(doc(kHoneypot));
  ASSERT_TRUE(decoded);
  const conf::Config* cfg = &decoded->config;
  ASSERT_EQ(cfg->Honeypot.size(), 1u);
  EXPECT_EQ(cfg->Honeypot[0].Bind, ":2323");
  EXPECT_FALSE(conf::decodeConfig("<config>"));
  // The length is given so that the NUL at the start is part of the text. Without it the string
  // would be empty and repeat the next case.
  EXPECT_FALSE(conf::decodeConfig(std::string("\0<", 2)));
  EXPECT_FALSE(conf::decodeConfig(""));
}

// ---------------------------------------------------------------------------
// Elements the daemon does not know: passed over as always, but named with
// their path so that a misspelling does not go unseen.

struct UnknownCase {
  const char* name;
  std::string document;
  // The paths begin with the name of the root element, whatever that is, and go down to the
  // unknown element with slashes between them.
  std::vector<std::string> unknown;
};

// An unknown element is named once however often it occurs, and what lies inside it is not listed
// again. Names are compared with their case, so a single wrong capital makes an element unknown.
// Unknown attributes are not reported.
const UnknownCase kUnknownCases[] = {
    {"all spelled right", doc(kHoneypot + fullLogRule("r", "/x", "e")), {}},
    {"below the root",
     doc("<setting><ipv6><prefix>64</prefix></ipv6></setting>"),
     {"config/setting"}},
    {"a settings group",
     doc("<settings><docker><enable>1</enable></docker></settings>"),
     {"config/settings/docker"}},
    {"a case slip",
     doc("<settings><supportdocker><enable>1</enable></supportdocker></settings>"),
     {"config/settings/supportdocker"}},
    {"a setting",
     doc("<settings><fleet><URL>nats://x</URL></fleet></settings>"),
     {"config/settings/fleet/URL"}},
    {"a rule field",
     doc(logRule("<name>r</name><timesMax>3</timesMax>")),
     {"config/logmonitor/logfilerule/timesMax"}},
    {"a honeypot field",
     doc("<honeypot><honeypotrule><port>22</port></honeypotrule></honeypot>"),
     {"config/honeypot/honeypotrule/port"}},
    {"inside a field",
     doc(logRule("<name>web<note>x</note></name>")),
     {"config/logmonitor/logfilerule/name/note"}},
    {"only the outermost",
     doc("<extra><settings><ipv6><prefix>1</prefix></ipv6></settings></extra>"),
     {"config/extra"}},
    {"once each, in document order",
     doc(logRule("<timesMax>1</timesMax><logPath>/a</logPath>") +
         logRule("<timesMax>2</timesMax>") + "<Honeypot/>"),
     {"config/logmonitor/logfilerule/timesMax", "config/logmonitor/logfilerule/logPath",
      "config/Honeypot"}},
    {"the root's own name",
     "<ulvo><settings><Firewall/></settings></ulvo>",
     {"ulvo/settings/Firewall"}},
    {"attributes do not count", "<config a=\"1\"><settings x=\"y\"/></config>", {}},
};

TEST(UnknownElements, AreNamedWithTheirPath) {
  for (const UnknownCase& c : kUnknownCases) {
    std::optional<conf::Decoded> decoded = conf::decodeConfig(c.document);
    ASSERT_TRUE(decoded) << c.name;
    EXPECT_EQ(decoded->unknown, c.unknown) << c.name;
  }
}

// The daemon starts as it always has and says nothing of them; a load that
// fails still names them, as they are often why it fails.
// Each is a Warn, the first notes of the load, in the words check uses.
TEST(UnknownElements, DoNotFailTheLoadAndAreAWarn) {
  TempDir dir;
  writeFile(dir.file("config.xml"),
            doc("<settings><docker><enable>1</enable></docker></settings>" + kHoneypot));
  conf::Loaded loaded = conf::load(dir.path);
  ASSERT_TRUE(loaded.config.ok()) << loaded.config.error();
  // The list is part of the result itself, beside the notes, so a caller can use the paths without
  // taking log lines apart.
  EXPECT_EQ(loaded.unknown, std::vector<std::string>{"config/settings/docker"});
  // The enable inside the misspelled element must not reach the real setting, which keeps its
  // default.
  EXPECT_FALSE(loaded.config->Settings.SupportDocker);
  Output o = said(loaded.notes);
  EXPECT_EQ(o.log,
            (std::vector<std::string>{"WARN |unknown element config/settings/docker is ignored - "
                                      "check its spelling",
                                      "WARN |File " + dir.file("trusted-ip.txt") + " not found",
                                      "WARN |File " + dir.file("trusted-dns.txt") + " not found"}));

  // The misspelled logPath leaves the rule without a log file, so the load fails with a message
  // that speaks of a missing parameter. The unknown path, still given back after the failure,
  // points to the actual cause.
  writeFile(dir.file("config.xml"),
            doc(logRule("<name>web</name><logPath>/var/log/x</logPath><enable>1</enable>")));
  loaded = conf::load(dir.path);
  ASSERT_FALSE(loaded.config.ok());
  EXPECT_EQ(loaded.config.error(),
            "Invalid configuration. In rule \"web\" missing parameter logpath");
  EXPECT_EQ(loaded.unknown, std::vector<std::string>{"config/logmonitor/logfilerule/logPath"});
}

// An absent socket element keeps the default path; an empty one is a
// choice of its own (no socket), which the loader must not lose.
TEST(ConfigLoad, ControlSocketAbsentEmptyOrGiven) {
  TempDir dir;
  struct Case {
    std::string settings;
    // No value means that the element is absent, an empty string that it is there and empty. A
    // plain string could not hold that difference. The group is read on its own, so it can be
    // given without a socket.
    std::optional<std::string> socket;
    std::string group;
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"<settings><supportDocker><enable>1</enable></supportDocker></settings>", std::nullopt, ""},
      {"<settings><control></control></settings>", std::nullopt, ""},
      {"<settings><control><group>adm</group></control></settings>", std::nullopt, "adm"},
      {"<settings><control><socket></socket></control></settings>", "", ""},
      {"<settings><control><socket/></control></settings>", "", ""},
      {"<settings><control><socket>/tmp/u.sock</socket><group>adm</group></control></settings>",
       "/tmp/u.sock", "adm"},
  };
  for (const Case& c : cases) {
    writeFile(dir.file("config.xml"), doc(c.settings + kHoneypot));
    Output o;
    conf::Config cfg = load(dir.path, &o);
    EXPECT_EQ(cfg.Settings.ControlSocket, c.socket) << c.settings;
    EXPECT_EQ(cfg.Settings.ControlGroup, c.group) << c.settings;
  }
}

// Without the element the database stays beside config.xml, as it always
// was; a relative path is the configuration directory's, blanks around the
// path do not count.
TEST(ConfigLoad, DatabasePathAbsentRelativeOrAbsolute) {
  TempDir dir;
  // An element that is empty or holds blanks alone counts as absent. The load works out the path
  // and does not ask for the file or its directory to exist, as the state directory in the last
  // case is not created.
  const std::pair<std::string, std::string> cases[] = {
      {"", dir.path + "/ipdb.csv"},
      {"<database></database>", dir.path + "/ipdb.csv"},
      {"<database><path> </path></database>", dir.path + "/ipdb.csv"},
      {"<database><path>/var/lib/ulvo/ipdb.csv</path></database>", "/var/lib/ulvo/ipdb.csv"},
      {"<database><path> /srv/x.csv\n</path></database>", "/srv/x.csv"},
      {"<database><path>state/ipdb.csv</path></database>", dir.path + "/state/ipdb.csv"},
  };
  for (const auto& [settings, want] : cases) {
    writeFile(dir.file("config.xml"), doc("<settings>" + settings + "</settings>" + kHoneypot));
    Output o;
    EXPECT_EQ(load(dir.path, &o).Common.DataFile, want) << settings;
  }
}

TEST(ConfigLoad, ExampleDirectoryLoads) {
  Output o;
  // Reads the example files from the source tree, so a change to the loader or to the examples
  // that makes them fail or warn is seen here.
  conf::Config cfg = load(testsupport::sourceDir() + "/examples", &o);
  EXPECT_EQ(cfg.Common.TrustedIP, "^127\\.|^::1$");
  EXPECT_EQ(cfg.Common.TrustedDNS, "");
  EXPECT_EQ(o.out, "^127\\.|^::1$\n\n");  // the DNS list holds comments only
  ASSERT_FALSE(cfg.Honeypot.empty());
  EXPECT_TRUE(cfg.Honeypot[0].Enable);
  EXPECT_TRUE(o.log.empty());
}

// <fleet>: every element reaches its setting, an enabled fleet gets its
// defaults at load, and one that is not enabled is taken as written.
TEST(ConfigLoad, FleetSettings) {
  TempDir dir;
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  // The credentials have to read as such, so that file gets a token line; one letter is enough for
  // the others. Mode 0600 is needed because the load refuses credentials that group or others may
  // read.
  for (const char* f : {"fleet.cred", "ca.pem", "cert.pem", "key.pem"}) {
    writeFile(dir.file(f), std::string(f) == "fleet.cred" ? "token t0ken\n" : "x");
    chmod(dir.file(f).c_str(), 0600);
  }
  const std::string full =
      "<settings><fleet><enable>true</enable><url>nats://a:4222, nats://b:4222</url>"
      "<credentials>" +
      dir.file("fleet.cred") + "</credentials><ca>" + dir.file("ca.pem") +
      "</ca>"
      "<cert>" +
      dir.file("cert.pem") + "</cert><key>" + dir.file("key.pem") +
      "</key>"
      "<stream>OFFENDERS</stream><subject>fleet.blocks</subject><node>web-1.dc2</node></fleet></"
      "settings>";
  writeFile(dir.file("config.xml"), doc(full + kHoneypot));
  Output o;
  // The result is copied out, since the configuration it belongs to is gone at the end of the
  // statement.
  fleet::FleetSettings f = load(dir.path, &o).Settings.Fleet;
  EXPECT_TRUE(f.enable);
  EXPECT_EQ(f.url, "nats://a:4222, nats://b:4222");
  EXPECT_EQ(f.credentials, dir.file("fleet.cred"));
  EXPECT_EQ(f.ca, dir.file("ca.pem"));
  EXPECT_EQ(f.cert, dir.file("cert.pem"));
  EXPECT_EQ(f.key, dir.file("key.pem"));
  EXPECT_EQ(f.stream, "OFFENDERS");
  EXPECT_EQ(f.subject, "fleet.blocks");
  EXPECT_EQ(f.node, "web-1.dc2");
  EXPECT_TRUE(o.log.empty());

  // Empty elements stand for the defaults.
  writeFile(dir.file("config.xml"), doc("<settings><fleet><enable>1</enable><url/><stream></"
                                        "stream><subject/></fleet></settings>" +
                                        kHoneypot));
  f = load(dir.path, &o).Settings.Fleet;
  char host[256] = {};
  // The size is one less than the zeroed buffer, so the last byte stays 0 and the name is
  // terminated even if it had to be cut.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(f.url, "nats://127.0.0.1:4222");
  EXPECT_EQ(f.stream, "ULVO");
  EXPECT_EQ(f.subject, "ulvo.offences");
  // The default node is the host name. For this part to pass, the name of the test host must
  // itself be a proper node name: 1 to 64 letters, digits, dashes and dots.
  EXPECT_EQ(f.node, host);

  // Not enabled: nothing is checked or filled in; no <fleet> at all is the same.
  for (const std::string& settings :
       {std::string("<settings><fleet><enable>false</enable><node>not a "
                    "node</node><credentials>/none</credentials>"
                    "</fleet></settings>"),
        std::string("<settings><supportDocker><enable>true</enable></supportDocker></settings>")}) {
    writeFile(dir.file("config.xml"), doc(settings + kHoneypot));
    f = load(dir.path, &o).Settings.Fleet;
    EXPECT_FALSE(f.enable);
    EXPECT_EQ(f.url, "");
    // The text that an enabled fleet would be refused for is kept as written, and the missing
    // credentials file is not noticed either.
    EXPECT_EQ(f.node, settings.find("not a node") != std::string::npos ? "not a node" : "");
    EXPECT_TRUE(o.log.empty());
  }
}

// ---------------------------------------------------------------------------
// Loads that end the daemon: what it would write on its standard output,
// without stamps, the Fatal line last.

// The echo of the trust lists and the log lines in the order they come,
// then "FATAL|" with the load's error.
std::vector<std::string> failedLoad(const std::string& dir) {
  // One string takes both the echo and the log lines, so their order can be compared.
  std::string out;
  logging::Logger logger;
  logger.loglevel = 5;
  logger.sink = [&](std::string_view line) { out += line; };
  conf::Loaded loaded = conf::load(dir);
  conf::tell(loaded.notes, logger, [&](std::string_view echo) { out += echo; });
  // The load hands its error back without logging it. If a load succeeds against expectation, this
  // line is left out and the comparison in the test fails.
  if (!loaded.config.ok()) logger.write(logger.logfatal, loaded.config.error());
  return testsupport::unstampLines(out);
}

struct FatalCase {
  const char* name;
  // "{dir}" stands for the directory; a name ending in "/" is a directory,
  // one ending in "|" a FIFO.
  std::map<std::string, std::string> files;
  // The expected lines without stamps, in the order of output. The test puts the directory in
  // place of {dir} here as well as in the file contents.
  std::vector<std::string> out;
};

const std::string kEncode =
    "FATAL|Failed encode configuration file \"{dir}\" Check with xmllint if file XML conform.";
// The line after it: file, line, column and why.
std::vector<std::string> encode(const std::string& where) {
  // A refused document gives two lines in one message: the general one, then the place. A bad
  // value is reported at its end tag, where the text is complete: in the prefix case 8 + 10 + 6 +
  // 8 characters of tags and 3 of text come first, hence column 36.
  return {kEncode, "{dir}/config.xml:" + where};
}

// Several cases hold more than one error and so fix the order of the checks: document, trust
// lists, honeypot rules, log rules, fleet. Within a log rule the name comes first, then the log
// file, the defaults and last the patterns. A case that gives a trust list sees its echo or a
// warning before the Fatal line.
const FatalCase kFatalCases[] = {
    {"config.xml is a directory",
     {{"config.xml/", ""}},
     {"FATAL|Failed read config file \"{dir}/config.xml\""}},
    {"empty file", {{"config.xml", ""}}, encode("1:1: no element found")},
    {"not well-formed",
     {{"config.xml", "<config>" + kHoneypot}},
     encode("1:113: no element found")},
    {"undeclared entity",
     {{"config.xml", doc("<x>&nbsp;</x>" + kHoneypot)}},
     encode("1:12: undefined entity")},
    {"declared entity",
     {{"config.xml", "<!DOCTYPE config [<!ENTITY n \"x\">]>" + doc(kHoneypot)}},
     encode("1:30: entity declarations are not accepted")},
    {"entity with an external DTD",
     {{"config.xml", "<!DOCTYPE config SYSTEM \"config.dtd\">" + doc("<x>&n;</x>" + kHoneypot)}},
     encode("1:49: undefined entity &n;")},
    {"other encoding",
     {{"config.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + doc(kHoneypot)}},
     encode("1:1: encoding \"ISO-8859-1\" is not UTF-8")},
    {"UTF-16",
     {{"config.xml", std::string("\xff\xfe<\0c\0/\0>\0", 10)}},
     encode("1:1: not UTF-8 (a byte-order mark or a NUL byte at the start)")},
    {"yes as boolean",
     {{"config.xml", doc("<honeypot><honeypotrule><name>a</name><bind>:1</bind><enable>yes</"
                         "enable></honeypotrule></honeypot>")}},
     encode("1:73: invalid value \"yes\" in element config/honeypot/honeypotrule/enable")},
    {"blank-only integer",
     {{"config.xml", doc(kHoneypot + logRule("<timesmax> </timesmax>"))}},
     encode("1:149: invalid value \" \" in element config/logmonitor/logfilerule/timesmax")},

    {"config.xml is a FIFO",
     {{"config.xml|", ""}},
     {"FATAL|Failed read config file \"{dir}/config.xml\" - not a regular file"}},
    {"trusted-ip.txt is a FIFO",
     {{"config.xml", doc(kHoneypot)}, {"trusted-ip.txt|", ""}, {"trusted-dns.txt", ""}},
     {"FATAL|Failed open {dir}/trusted-ip.txt - not a regular file"}},
    {"trusted-dns.txt is a FIFO",
     {{"config.xml", doc(kHoneypot)}, {"trusted-ip.txt", ""}, {"trusted-dns.txt|", ""}},
     {"FATAL|Failed open {dir}/trusted-dns.txt - not a regular file"}},

    {"no rules after the trust lists",
     {{"config.xml", doc("<settings/><honeypot/><logmonitor></logmonitor>")},
      {"trusted-ip.txt", "^10\\.\n"}},
     {"^10\\.", "WARN |File {dir}/trusted-dns.txt not found",
      "FATAL|Invalid configuration. No rules defined."}},
    {"IPv6 prefix 0",
     {{"config.xml", doc("<settings><ipv6><prefix>0</prefix></ipv6></settings>" + kHoneypot)},
      {"trusted-ip.txt", ""},
      {"trusted-dns.txt", ""}},
     {"FATAL|Invalid configuration. Setting <ipv6><prefix> must be 1 to 128, found 0"}},
    {"IPv6 prefix 129",
     {{"config.xml", doc("<settings><ipv6><prefix>129</prefix></ipv6></settings>" + kHoneypot)},
      {"trusted-ip.txt", ""},
      {"trusted-dns.txt", ""}},
     {"FATAL|Invalid configuration. Setting <ipv6><prefix> must be 1 to 128, found 129"}},
    {"IPv6 prefix without a value",
     {{"config.xml", doc("<settings><ipv6><prefix></prefix></ipv6></settings>" + kHoneypot)},
      {"trusted-ip.txt", ""},
      {"trusted-dns.txt", ""}},
     {"FATAL|Invalid configuration. Setting <ipv6><prefix> must be 1 to 128, found 0"}},
    {"IPv6 prefix as a word",
     {{"config.xml", doc("<settings><ipv6><prefix>/64</prefix></ipv6></settings>" + kHoneypot)}},
     encode("1:36: invalid value \"/64\" in element config/settings/ipv6/prefix")},
    {"invalid trusted-ip pattern",
     {{"config.xml", doc(kHoneypot)}, {"trusted-ip.txt", "# lan\n^10\\.(\n"}},
     {"^10\\.(", "FATAL|Invalid pattern in {dir}/trusted-ip.txt: missing ): ^10\\.("}},
    {"invalid trusted-dns pattern",
     {{"config.xml", doc(kHoneypot)},
      {"trusted-ip.txt", "^1\\.\n"},
      {"trusted-dns.txt", "a\n[z-a]\n"}},
     {"^1\\.", "a|[z-a]",
      "FATAL|Invalid pattern in {dir}/trusted-dns.txt: invalid character class range: z-a"}},

    {"honeypot rule without name",
     {{"config.xml", doc("<honeypot><honeypotrule><bind>:1</bind><enable>true</enable></"
                         "honeypotrule></honeypot>")}},
     {"FATAL|Invalid configuration. One Honeypot rule without parameter \"name\""}},
    {"first bad rule in document order",
     {{"config.xml",
       doc("<honeypot><honeypotrule><name>off</name><enable>false</enable></honeypotrule>"
           "<honeypotrule><name>on 1</name><bind>:1</bind><enable>true</enable></honeypotrule>"
           "<honeypotrule><name>on 2</name><enable>true</enable></honeypotrule>"
           "<honeypotrule><enable>true</enable></honeypotrule></honeypot>")}},
     {"FATAL|Invalid configuration. In rule \"on 2\" missing parameter bind"}},
    {"honeypot rules before log rules",
     {{"config.xml",
       doc(logRule("<enable>true</enable>") + "<honeypot><honeypotrule><name>h</name><enable>true</"
                                              "enable></honeypotrule></honeypot>")}},
     {"FATAL|Invalid configuration. In rule \"h\" missing parameter bind"}},
    {"log rule without name or logpath",
     {{"config.xml", doc(logRule("<error>(</error><enable>true</enable>"))}},
     {"FATAL|Invalid configuration. One Logmonitor rule without parameter \"name\""}},
    {"log rule without logpath",
     {{"config.xml", doc(logRule("<name>ssh</name><enable>true</enable>"))}},
     {"FATAL|Invalid configuration. In rule \"ssh\" missing parameter logpath"}},
    {"negative silentafter",
     {{"config.xml",
       doc(logRule("<name>ssh</name><logpath>{dir}/none.log</logpath><journal>A=1</journal>"
                   "<error>x</error><ip>(y)</ip><timesmax>3</timesmax><interval>5</interval>"
                   "<silentafter>-1</silentafter><enable>true</enable>"))}},
     {"FATAL|Invalid configuration. In rule \"ssh\" parameter <silentafter> must not be negative"}},
    {"journaldir without journal",
     {{"config.xml",
       doc(logRule("<name>ssh</name><logpath>{dir}/app.log</logpath><journaldir>{dir}</journaldir>"
                   "<error>x</error><enable>true</enable>"))},
      {"app.log", ""}},
     {"FATAL|Invalid configuration. In rule \"ssh\" <journaldir> without <journal>"}},
    {"journal matches that do not parse",
     {{"config.xml", doc(logRule("<name>ssh</name><journal>_SYSTEMD_UNIT=ssh.service "
                                 "+</journal><error>x</error><enable>true</enable>"))}},
     {"FATAL|Invalid configuration. In rule \"ssh\" journal matches: \"+\" needs a match on each "
      "side"}},
    {"blank journal matches",
     {{"config.xml",
       doc(logRule("<name>ssh</name><journal> </journal><error>x</error><enable>true</enable>"))}},
     {"FATAL|Invalid configuration. In rule \"ssh\" journal matches: none given"}},
    {"negative findtime",
     {{"config.xml",
       doc(logRule("<name>ssh</name><journal>A=1</journal><error>x</error><ip>(y)</ip><timesmax>3</"
                   "timesmax>"
                   "<interval>5</interval><findtime>-600</findtime><enable>true</enable>"))}},
     {"FATAL|Invalid configuration. In rule \"ssh\" parameter <findtime> is negative: -600"}},
    {"logpath not found",
     {{"config.xml", doc(fullLogRule("ssh", "{dir}/none.log", "x"))}},
     {"FATAL|Invalid configuration. In rule \"ssh\" logfile {dir}/none.log not found"}},
    {"blanks around logpath",
     {{"config.xml", doc(fullLogRule("ssh", " {dir}/app.log ", "x"))}, {"app.log", ""}},
     {"FATAL|Invalid configuration. In rule \"ssh\" logfile  {dir}/app.log  not found"}},
    {"honeypot rule name too long",
     {{"config.xml", doc("<honeypot><honeypotrule><name>" + std::string(257, 'n') +
                         "</name><bind>:1</bind><enable>true</enable></honeypotrule></honeypot>")}},
     {"FATAL|Invalid configuration. One Honeypot rule with a name longer than 256 bytes"}},
    {"log rule name too long",
     {{"config.xml", doc(fullLogRule(std::string(70000, 'n'), "{dir}/app.log", "x"))},
      {"app.log", ""}},
     {"FATAL|Invalid configuration. One Logmonitor rule with a name longer than 256 bytes"}},
    {"honeypot rule in the fleet's names",
     {{"config.xml", doc("<honeypot><honeypotrule><name>fleet:web-2:trap</name><bind>:1</bind>"
                         "<enable>true</enable></honeypotrule></honeypot>")}},
     {"FATAL|Invalid configuration. In rule \"fleet:web-2:trap\" rule names beginning with fleet: "
      "are kept for the fleet"}},
    {"log rule in the fleet's names",
     {{"config.xml", doc(fullLogRule("fleet:", "{dir}/app.log", "x"))}, {"app.log", ""}},
     {"FATAL|Invalid configuration. In rule \"fleet:\" rule names beginning with fleet: are kept "
      "for the fleet"}},
    {"negative timesmax",
     {{"config.xml",
       doc(logRule(
           "<name>ssh</name><logpath>{dir}/app.log</logpath><error>(</error><timesmax>-1</timesmax>"
           "<interval>-1</interval><enable>true</enable>"))},
      {"app.log", ""}},
     {"FATAL|Invalid configuration. In rule \"ssh\" parameter <timesmax> must not be negative"}},
    {"negative interval",
     {{"config.xml",
       doc(logRule("<name>ssh</name><logpath>{dir}/app.log</logpath><error>(</error>"
                   "<interval>-9223372036854775808</interval><enable>true</enable>"))},
      {"app.log", ""}},
     {"FATAL|Invalid configuration. In rule \"ssh\" parameter <interval> must not be negative"}},
    {"log rule without error",
     {{"config.xml", doc(logRule("<name>ssh</name><logpath>{dir}/app.log</logpath><exclude>(</"
                                 "exclude><enable>true</enable>"))},
      {"app.log", ""}},
     {"FATAL|Invalid configuration. In rule \"ssh\" missing parameter <error>"}},
    {"defaults come before the pattern checks",
     {{"config.xml", doc(logRule("<name>ssh</name><logpath>{dir}/app.log</logpath><error>(</"
                                 "error><enable>true</enable>"))},
      {"app.log", ""}},
     {"WARN |Rule \"ssh\" set parameter <ip> default value "
      "\"(\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})\"",
      "WARN |Rule \"ssh\" set parameter <timesmax> default value 1",
      "WARN |Rule \"ssh\" set parameter <interval> default value 2",
      "FATAL|Rule \"ssh\" invalid patern in element <error>: missing ): ("}},
    {"back-reference in error",
     {{"config.xml", doc(fullLogRule("ssh", "{dir}/app.log", "(a)\\1", "(", "("))},
      {"app.log", ""}},
     {"FATAL|Rule \"ssh\" invalid patern in element <error>: invalid escape sequence: \\1"}},
    {"look-ahead in exclude",
     {{"config.xml", doc(fullLogRule("ssh", "{dir}/app.log", "x", "a(?=b)", "("))},
      {"app.log", ""}},
     {"FATAL|Rule \"ssh\" invalid patern in element <exclude>: invalid perl operator: (?="}},
    {"fleet node that is no node name",
     {{"config.xml",
       doc("<settings><fleet><enable>true</enable><node>web 1</node></fleet></settings>" +
           kHoneypot)}},
     {"FATAL|Invalid configuration. fleet node \"web 1\" is no node name (1 to 64 letters, digits, "
      "'-' and '.')"}},
    {"fleet credentials missing",
     {{"config.xml", doc("<settings><fleet><enable>true</enable><node>a</node><credentials>{dir}/"
                         "none</credentials>"
                         "</fleet></settings>" +
                         kHoneypot)}},
     {"FATAL|Invalid configuration. fleet credentials \"{dir}/none\": no such file or directory"}},
    {"fleet checked after the rules",
     {{"config.xml",
       doc("<settings><fleet><enable>true</enable><node>web 1</node></fleet></settings>"
           "<honeypot><honeypotrule><name>h</name><enable>true</enable></honeypotrule></"
           "honeypot>")}},
     {"FATAL|Invalid configuration. In rule \"h\" missing parameter bind"}},
    {"look-behind in ip",
     {{"config.xml", doc(fullLogRule("ssh", "{dir}/app.log", "x", "", "(?&lt;=from )\\S+"))},
      {"app.log", ""}},
     {"FATAL|Rule \"ssh\" invalid patern in parameter <ip>: invalid perl operator: (?<"}},
};

// GoogleTest finds this by the type of its argument and prints the name of a failed case instead
// of the whole structure.
void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class ConfigFatal : public testing::TestWithParam<FatalCase> {};

TEST_P(ConfigFatal, EndsWithItsMessage) {
  const FatalCase& c = GetParam();
  TempDir dir;
  // Empty trust lists print nothing and warn nothing, unless a case gives one.
  if (!c.files.count("trusted-ip.txt") && !c.files.count("trusted-dns.txt")) {
    // Both lists are made when a case gives neither. A case that gives just one leaves the other
    // missing on purpose and expects the warning for it.
    writeFile(dir.file("trusted-ip.txt"), "");
    writeFile(dir.file("trusted-dns.txt"), "");
  }
  for (const auto& [name, content] : c.files) {
    if (name.ends_with("/")) {
      ASSERT_EQ(mkdir(dir.file(name).c_str(), 0755), 0);
    } else if (name.ends_with("|")) {
      // Opening a FIFO for reading normally waits for a writer, and none comes here. The load has
      // to notice that it is no regular file without getting stuck, which is why a guard against
      // hanging is set before the load.
      ASSERT_EQ(mkfifo(dir.file(name.substr(0, name.size() - 1)).c_str(), 0600), 0);
    } else {
      // The contents may name the directory too, for instance in a logpath, so the placeholder is
      // replaced before writing.
      writeFile(dir.file(name), replaceAll(content, "{dir}", dir.path));
    }
  }
  std::vector<std::string> want;
  for (const std::string& line : c.out) want.push_back(replaceAll(line, "{dir}", dir.path));
  testsupport::HangGuard guard(20);
  EXPECT_EQ(failedLoad(dir.path), want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigFatal, testing::ValuesIn(kFatalCases),
                         [](const testing::TestParamInfo<FatalCase>& info) {
                           // GoogleTest allows letters, digits and underscores in test names, so
                           // other characters become underscores: "empty file" turns into
                           // empty_file. Two cases must not become equal this way, as names have
                           // to be unique. The cast is needed because isalnum is not defined for
                           // negative values.
                           std::string n;
                           for (char ch : std::string(info.param.name))
                             n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

// A load that fails lists every failure it finds, in the order the checks
// run, its Fatal first; what it writes is what the first failure alone
// gave: no note of the checks that went on after it.
TEST(ConfigFatalTexts, EveryFailureIsListedTheFatalFirst) {
  TempDir dir;
  writeFile(dir.file("app.log"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  // Five things are wrong here: the prefix, the first honeypot rule, the pattern of the rule bad,
  // the log file of the rule gone, and the fleet's node. The rules ok and later are in order and
  // show that checking goes on past a failure.
  writeFile(dir.file("config.xml"),
            doc("<settings><ipv6><prefix>0</prefix></ipv6><fleet><enable>true</enable><node>web "
                "1</node></fleet></settings>"
                "<honeypot><honeypotrule><name>h</name><enable>true</enable></honeypotrule>"
                "<honeypotrule><name>ok</name><bind>:1</bind><enable>true</enable></honeypotrule>"
                "</honeypot>" +
                logRule("<name>bad</name><logpath>" + dir.file("app.log") +
                        "</logpath><error>(</error><enable>true</enable>") +
                logRule("<name>later</name><logpath>" + dir.file("app.log") +
                        "</logpath><error>x</error><enable>true</enable>") +
                logRule("<name>gone</name><logpath>" + dir.file("none.log") +
                        "</logpath><error>x</error><enable>true</enable>")));
  conf::Loaded loaded = conf::load(dir.path);
  ASSERT_FALSE(loaded.config.ok());
  const std::vector<std::string> all{
      "Invalid configuration. Setting <ipv6><prefix> must be 1 to 128, found 0",
      "Invalid configuration. In rule \"h\" missing parameter bind",
      "Rule \"bad\" invalid patern in element <error>: missing ): (",
      "Invalid configuration. In rule \"gone\" logfile " + dir.file("none.log") + " not found",
      "Invalid configuration. fleet node \"web 1\" is no node name (1 to 64 letters, digits, '-' "
      "and '.')"};
  EXPECT_EQ(loaded.errors, all);
  EXPECT_EQ(loaded.config.error(), all.front());
  // The missing list is warned of before the first failure, so that warning stays. The default
  // values set for the log rules come after it and are left out, although those rules were
  // checked.
  EXPECT_EQ(failedLoad(dir.path),
            (std::vector<std::string>{"WARN |File " + dir.file("trusted-ip.txt") + " not found",
                                      "FATAL|" + all.front()}));

  // A refused document is one failure: nothing after it can be read.
  writeFile(dir.file("config.xml"), "<config>");
  loaded = conf::load(dir.path);
  ASSERT_EQ(loaded.errors.size(), 1u);
  EXPECT_EQ(loaded.errors.front(), loaded.config.error());
  // A load that succeeds has none.
  writeFile(dir.file("config.xml"), doc(kHoneypot));
  EXPECT_TRUE(conf::load(dir.path).errors.empty());
}

// The secret of a credentials file that others may read is not in the text.
TEST(ConfigFatalTexts, FleetCredentialsOpenToOthers) {
  TempDir dir;
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  writeFile(dir.file("fleet.cred"), "user web-1 s3cr3t-pass\n");
  // Sets the mode explicitly, since the mode of a newly written file depends on the umask of the
  // test run.
  chmod(dir.file("fleet.cred").c_str(), 0644);
  writeFile(dir.file("config.xml"),
            doc("<settings><fleet><enable>true</enable><node>web-1</node><credentials>" +
                dir.file("fleet.cred") + "</credentials></fleet></settings>" + kHoneypot));
  // Compares the complete text, so a message that quoted anything from the file would fail.
  EXPECT_EQ(failedLoad(dir.path),
            std::vector<std::string>{
                "FATAL|Invalid configuration. fleet credentials \"" + dir.file("fleet.cred") +
                "\" has mode 0644 - it must not be accessible to group or others (chmod 600)"});
}

TEST(ConfigFatalTexts, BadBooleansAndIntegersRefuseTheDocument) {
  TempDir dir;
  writeFile(dir.file("app.log"), "");
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  // The old line, then the file, the place, the element and its value,
  // printable.
  const auto refused = [&](std::string_view value, const std::string& element) {
    // Gives back a result with a message instead of a plain bool, so that a failed check shows the
    // lines that really came.
    const std::vector<std::string> got = failedLoad(dir.path);
    const std::string why =
        ": invalid value \"" + std::string(value) + "\" in element config/" + element;
    // Line and column are left open: the integer cases have the path of the temporary directory in
    // front of the value, and its length may vary.
    if (got.size() == 2 && got[0] == replaceAll(kEncode, "{dir}", dir.path) &&
        got[1].starts_with(dir.file("config.xml:")) && got[1].ends_with(why))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << testing::PrintToString(got);
  };
  for (const std::string text : {"yes", "tRUE", " ", "1 1"}) {
    writeFile(dir.file("config.xml"), doc("<settings><supportDocker><enable>" + text +
                                          "</enable></supportDocker></settings>" + kHoneypot));
    EXPECT_TRUE(refused(text, "settings/supportDocker/enable")) << "boolean: " << text;
  }
  // Blanks alone, a fraction, hexadecimal, digit separators, a doubled sign, a sign without
  // digits, and the two values just outside the 64-bit range, which must be refused and not
  // wrapped or cut to the limit.
  for (const std::string text :
       {"\n ", "1.5", "0x10", "1_000", "+-1", "+", "9223372036854775808", "-9223372036854775809"}) {
    writeFile(dir.file("config.xml"),
              doc(kHoneypot + logRule("<name>r</name><logpath>" + dir.file("app.log") +
                                      "</logpath><error>e</error><interval>" + text +
                                      "</interval><enable>1</enable>")));
    // A line break in the value is shown as \x0a, so the message stays on its line and the value
    // can still be recognised.
    EXPECT_TRUE(refused(text == "\n " ? "\\x0a " : text, "logmonitor/logfilerule/interval"))
        << "integer: " << text;
  }
}

// config.xml is read in pieces up to a bound, so a document just within it
// loads and anything larger, or endless, ends the start at once.
TEST(ConfigFatalTexts, FileSizeIsBounded) {
  TempDir dir;
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  const std::string head = "<config>" + kHoneypot + "<!--", tail = "--></config>";
  // Fills an XML comment until the document has exactly kMaxConfigBytes. Padding inside a comment
  // changes the size and not the content.
  writeFile(dir.file("config.xml"),
            head + std::string(conf::kMaxConfigBytes - head.size() - tail.size(), 'c') + tail);
  Output o;
  EXPECT_EQ(load(dir.path, &o).Honeypot.size(), 1u);

  const std::string tooLarge =
      "FATAL|Failed read config file \"" + dir.path + "/config.xml\" - larger than 4194304 bytes";
  // One byte more is too much. The line break behind the root would do no harm otherwise, so it is
  // the size that refuses the document.
  testsupport::appendFile(dir.file("config.xml"), "\n");
  EXPECT_EQ(failedLoad(dir.path), std::vector<std::string>{tooLarge});
  // Makes the file grow to 1 GiB without using disk blocks. The load must stop at the bound and
  // not read the file to its end first.
  ASSERT_EQ(truncate(dir.file("config.xml").c_str(), 1LL << 30),
            0);  // sparse: a gigabyte of NUL bytes
  EXPECT_EQ(failedLoad(dir.path), std::vector<std::string>{tooLarge});

  unlink(dir.file("config.xml").c_str());
  // A device that gives NUL bytes without end, reached through a link. The check has to look at
  // what the link leads to, and it refuses the device for its kind before the size plays a part.
  ASSERT_EQ(symlink("/dev/zero", dir.file("config.xml").c_str()), 0);
  testsupport::HangGuard guard(20);
  EXPECT_EQ(failedLoad(dir.path),
            std::vector<std::string>{"FATAL|Failed read config file \"" + dir.path +
                                     "/config.xml\" - not a regular file"});
}

TEST(ConfigFatalTexts, FirewallModeIsOneOfTwoWords) {
  TempDir dir;
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  auto withMode = [](const std::string& element) {
    return doc("<settings>" + element + "</settings>" + kHoneypot);
  };
  // An absent element, an empty group and an empty mode all mean iptables. Blanks around the word
  // do not count, and of two mode elements the later one wins.
  const std::pair<std::string, std::string> accepted[] = {
      {"", "iptables"},  // old files
      {"<firewall></firewall>", "iptables"},
      {"<firewall><mode></mode></firewall>", "iptables"},
      {"<firewall><mode>iptables</mode></firewall>", "iptables"},
      {"<firewall><mode>nftables</mode></firewall>", "nftables"},
      {"<firewall><mode>\n  nftables\t</mode></firewall>", "nftables"},
      {"<firewall><mode>iptables</mode><mode>nftables</mode></firewall>", "nftables"},
  };
  for (const auto& [element, want] : accepted) {
    writeFile(dir.file("config.xml"), withMode(element));
    Output o;
    EXPECT_EQ(load(dir.path, &o).Settings.FirewallMode, want) << element;
    EXPECT_TRUE(o.log.empty()) << element;
  }
  // The word must match exactly, including its case: no abbreviation, no list and nothing behind
  // it.
  for (const std::string word :
       {"NFTABLES", "nft", "ip6tables", "iptables nftables", "nftables;"}) {
    writeFile(dir.file("config.xml"), withMode("<firewall><mode>" + word + "</mode></firewall>"));
    EXPECT_EQ(
        failedLoad(dir.path),
        std::vector<std::string>{"FATAL|Invalid configuration. Parameter <firewall><mode> is \"" +
                                 word + "\" - use iptables or nftables"});
  }
}

// ---------------------------------------------------------------------------
// Where the configuration is looked for.

TEST(ConfigSearch, DashCDoesNotFallBackToTheWorkingDirectory) {
  TempDir cwd, empty;
  // A complete configuration that would load. If the daemon fell back to it, it would not end with
  // the message expected below.
  writeFile(cwd.file("config.xml"), doc(kHoneypot));
  auto r = testsupport::run(testsupport::ulvoBinary(), {"-c", empty.path}, cwd.path);
  EXPECT_EQ(testsupport::unstampLines(r.out),
            std::vector<std::string>{"FATAL|Config file " + empty.path + "/config.xml not found"});
  EXPECT_EQ(r.status, 1);
}

TEST(ConfigSearch, WorkingDirectoryComesFirst) {
  TempDir cwd;
  // Has no rules, so the daemon ends at once with a message of its own. That message and the
  // echoed list show that the files of the working directory were read.
  writeFile(cwd.file("config.xml"), doc("<honeypot/>"));
  writeFile(cwd.file("trusted-ip.txt"), "^10\\.\n");
  auto r = testsupport::run(testsupport::ulvoBinary(), {}, cwd.path);
  EXPECT_EQ(testsupport::unstampLines(r.out),
            (std::vector<std::string>{"^10\\.", "WARN |File ./trusted-dns.txt not found",
                                      "FATAL|Invalid configuration. No rules defined."}));
  EXPECT_EQ(r.status, 1);
}

// As root the daemon runs where an installed ulvo's /etc/ulvo is hidden
// (tests/netns-run), so this holds on a host with the package too.
TEST(ConfigSearch, NothingFound) {
  struct stat st;
  const bool hide = geteuid() == 0;
  // Without root the directory cannot be hidden, so an installed configuration would be found and
  // the test could prove nothing.
  if (!hide && stat("/etc/ulvo/config.xml", &st) == 0)
    GTEST_SKIP() << "/etc/ulvo/config.xml exists on this host";
  TempDir cwd;
  // As root the binary is an argument of the script, which starts it; otherwise it is run
  // directly. The expected output is the same in both cases.
  auto r = hide ? testsupport::run(testsupport::sourceDir() + "/tests/netns-run",
                                   {testsupport::ulvoBinary()}, cwd.path)
                : testsupport::run(testsupport::ulvoBinary(), {}, cwd.path);
  EXPECT_EQ(testsupport::unstampLines(r.out),
            std::vector<std::string>{
                "FATAL|Config file ./config.xml or /etc/ulvo/config.xml not found."});
  EXPECT_EQ(r.status, 1);
}

// ---------------------------------------------------------------------------
// Trust lists.

struct ListCase {
  const char* name;
  std::string content;
  std::string pattern;
};

// With its line break this makes 65536 bytes. A carriage return in front of the line break makes
// one more and puts the line over the limit, although it would have been cut off afterwards.
const std::string kLong(65535, 'x');  // the longest line that still fits with its "\n"

// Lines are trimmed, empty lines and comments dropped, and the rest joined with |, so the list
// becomes a single pattern. A # begins a comment only at the start of a trimmed line. An over-long
// line ends the reading: what came before stays, the line itself and all that follows is lost.
const ListCase kListCases[] = {
    {"the office example", "# office\n\n^10\\.0\\.0\\.1$\n  ^192\\.168\\.1\\.[0-9]+$  \n",
     "^10\\.0\\.0\\.1$|^192\\.168\\.1\\.[0-9]+$"},
    {"CRLF line ends", "# office\r\n\r\n^10\\.0\\.0\\.1$\r\n  ^192\\.168\\.1\\.[0-9]+$  \r\n",
     "^10\\.0\\.0\\.1$|^192\\.168\\.1\\.[0-9]+$"},
    {"last line without line end", "a\nb", "a|b"},
    {"comments after blanks, hashes inside a line", "  # note\nhost\\.example # note\n",
     "host\\.example # note"},
    {"tabs and Unicode spaces", "\t^a$\xc2\xa0\r\n\xe3\x80\x80^b$\n", "^a$|^b$"},
    {"longest line kept", "a\n" + kLong + "\nb\n", "a|" + kLong + "|b"},
    {"over-long line ends reading", "a\n" + kLong + "x\nb\n", "a"},
    {"carriage return counts towards the limit", "a\n" + kLong + "\r\nb\n", "a"},
    {"over-long last line ends reading", "a\n" + kLong + "x", "a"},
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

// Adds nothing of its own; TEST_P needs a class with the parameter type.
class TrustList : public testing::TestWithParam<ListCase> {};

TEST_P(TrustList, JoinsKeptLinesAndEchoesThem) {
  TempDir dir;
  writeFile(dir.file("list.txt"), GetParam().content);
  Output o;
  std::string pattern = trustList(dir.file("list.txt"), &o);
  EXPECT_EQ(pattern, GetParam().pattern);
  // The echo is the joined pattern and a line break, not the file's lines. Even a list cut short
  // by an over-long line is echoed this way and logs nothing.
  EXPECT_EQ(o.out, GetParam().pattern + "\n");
  EXPECT_TRUE(o.log.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustList, testing::ValuesIn(kListCases),
                         [](const testing::TestParamInfo<ListCase>& info) {
                           std::string n;
                           for (char ch : std::string(info.param.name))
                             n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

TEST(TrustListEcho, OnlyWhenTheFileHadLines) {
  TempDir dir;
  struct {
    // A file with lines but no pattern still echoes an empty pattern and so a bare line break. An
    // empty file echoes nothing, although the pattern is empty in both cases.
    std::string content, out;
  } cases[] = {{"# comments\n\n   \n", "\n"}, {"", ""}};
  for (const auto& c : cases) {
    writeFile(dir.file("list.txt"), c.content);
    Output o;
    std::string pattern = trustList(dir.file("list.txt"), &o);
    EXPECT_EQ(pattern, "");
    EXPECT_EQ(o.out, c.out);
    EXPECT_TRUE(o.log.empty());
  }
}

TEST(TrustListEcho, MissingFileWarns) {
  TempDir dir;
  Output o;
  std::string pattern = trustList(dir.file("none.txt"), &o);
  // A missing list is no failure: the pattern is empty, as with an empty file, and the warning is
  // what tells the two apart.
  EXPECT_EQ(pattern, "");
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.log, testing::ElementsAre("WARN |File " + dir.file("none.txt") + " not found"));
}

// A directory opens but cannot be read: reading ends at once, as after any
// read error, and the list is empty.
TEST(TrustListEcho, DirectoryGivesAnEmptyList) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("list.txt").c_str(), 0755), 0);
  Output o;
  std::string pattern = trustList(dir.file("list.txt"), &o);
  EXPECT_EQ(pattern, "");
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.log.empty());
}

// Root reads anything, so the file is opened by an unprivileged child.
TEST(TrustListEcho, UnreadableFileIsAnError) {
  TempDir dir;
  // The child below runs as another user and must be able to pass through the directory. Otherwise
  // the open would fail for that reason and not because of the file's own mode.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  const std::string path = dir.file("trusted-ip.txt");
  writeFile(path, "^10\\.\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // The statement runs in a child process, so giving up the rights does not touch the other tests.
  // The group goes first, as it could not be changed any more after the user. The test needs the
  // right to change both: without it the child ends with 99, which differs from the 1 of a wrong
  // answer.
  EXPECT_EXIT(
      {
        conf::Notes notes;
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
        common::Result<conf::TrustList> list = conf::trustListPattern(path, notes);
        _exit(!list.ok() && list.error() == "Failed open " + path ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
