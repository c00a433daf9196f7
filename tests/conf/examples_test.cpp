// The example configuration loads, and its rules catch what they promise on
// real-looking log lines and leave ordinary traffic alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "conf/filter.h"
#include "monitor/journal.h"
#include "monitor/logmonitor.h"
#include "support/journalwriter.h"
#include "support/support.h"

namespace {

std::map<std::string, int64_t> countAll(const conf::LogfileRule& rule,
                                        const std::vector<std::string>& lines,
                                        const logging::Logger& logger) {
  monitor::LinePatterns pats = monitor::compilePatterns(rule);
  monitor::CountTable counts;
  for (const std::string& l : lines) monitor::countLine(l, pats, counts, logger);
  return {counts.begin(), counts.end()};
}

const conf::LogfileRule& ruleNamed(const conf::Config& config, const std::string& name) {
  for (const conf::LogfileRule& r : config.LogMonitor) {
    if (r.Name == name) return r;
  }
  throw std::runtime_error("no rule " + name);
}

// "FILTER SOURCES TIMESMAX INTERVAL FINDTIME", the sources the journal
// match and the log path that are given.
std::string shownRule(const conf::LogfileRule& r) {
  std::string sources = r.Journal + (r.Journal.empty() || r.LogPath.empty() ? "" : " ") + r.LogPath;
  return r.Filter + " " + sources + " " + std::to_string(r.TimesMax) + " " +
         std::to_string(r.Interval) + " " + std::to_string(r.FindTime);
}

}  // namespace

TEST(Examples, RulesCatchSampleLines) {
  testsupport::TempDir dir;
  logging::Logger logger;
  logging::openLog(logger, dir.file("log"), 4);
  conf::Loaded loaded = conf::load(testsupport::sourceDir() + "/examples");
  ASSERT_TRUE(loaded.config.ok()) << loaded.config.error();
  const conf::Config& config = loaded.config.value();
  EXPECT_TRUE(loaded.unknown.empty()) << "the examples spell every element right";
  EXPECT_EQ(config.Common.TrustedIP, "^127\\.|^::1$");
  EXPECT_TRUE(config.Common.TrustedNetworks.empty()) << "the CIDR lines are comments";
  EXPECT_EQ(config.Settings.IPv6Prefix, 128);
  ASSERT_EQ(config.Honeypot.size(), 1u);
  EXPECT_TRUE(config.Honeypot[0].Enable);

  // The fleet is off, and its documented values hold once it is switched on.
  fleet::FleetSettings fleet = config.Settings.Fleet;
  EXPECT_FALSE(fleet.enable);
  EXPECT_EQ(fleet.credentials, "/etc/ulvo/fleet.cred");
  fleet.enable = true;
  fleet.credentials = dir.file("fleet.cred");
  testsupport::writeFile(fleet.credentials, "token example\n");
  chmod(fleet.credentials.c_str(), 0600);
  EXPECT_EQ(fleet::checkFleetSettings(fleet).error(), "");
  EXPECT_EQ(fleet.url, "nats://127.0.0.1:4222");
  EXPECT_FALSE(fleet.node.empty());

  const std::map<std::string, std::vector<std::string>> samples = {
      {"OpenSSH failed login",
       {
           "Dec 15 06:25:01 web1 sshd[812]: Failed password for root from 203.0.113.5 port 51234 "
           "ssh2",
           "Dec 15 06:25:03 web1 sshd[812]: Failed password for invalid user admin from "
           "203.0.113.5 port 51236 ssh2",
           "Dec 15 06:25:04 web1 sshd[813]: Invalid user oracle from 198.51.100.7 port 40022",
           "Dec 15 06:25:05 web1 sshd[813]: Connection closed by invalid user oracle 198.51.100.7 "
           "port 40022 [preauth]",
           // A user name that names another address: the real one is last.
           "Dec 15 06:25:06 web1 sshd[814]: Invalid user x from 192.0.2.99 port 22 from "
           "198.51.100.8 port 40024",
           // IPv6 in several spellings, and IPv4 mapped into IPv6.
           "Dec 15 06:25:06 web1 sshd[814]: Failed password for root from 2001:db8::5 port 51300 "
           "ssh2",
           "Dec 15 06:25:07 web1 sshd[814]: Invalid user cafe from 2001:DB8:0:0::5 port 51302",
           "Dec 15 06:25:08 web1 sshd[815]: Invalid user ftp from ::ffff:198.51.100.7 port 40100",
           // Ordinary traffic, and a line of another program.
           "Dec 15 06:26:00 web1 sshd[900]: Accepted publickey for deploy from 192.0.2.10 port "
           "50000 ssh2: ED25519 SHA256:abc",
           "Dec 15 06:26:00 web1 sshd[900]: pam_unix(sshd:session): session opened for user "
           "deploy(uid=1000) by (uid=0)",
           "Dec 15 06:26:01 web1 sshd[812]: Received disconnect from 203.0.113.5 port 51234:11: "
           "Bye Bye [preauth]",
           "Dec 15 06:26:02 web1 CRON[901]: pam_unix(cron:session): session closed for user root",
           "Dec 15 06:26:03 web1 bob: Failed password for root from 192.0.2.50 port 1 ssh2",
       }},
      {"OpenSSH failed login (journal)",
       {
           "Failed password for root from 203.0.113.5 port 51234 ssh2",
           "Failed password for invalid user admin from 203.0.113.5 port 51236 ssh2",
           "Invalid user oracle from 198.51.100.7 port 40022",
           "Connection closed by invalid user oracle 198.51.100.7 port 40022 [preauth]",
           "Invalid user x from 192.0.2.99 port 22 from 198.51.100.8 port 40024",
           "Accepted publickey for deploy from 192.0.2.10 port 50000 ssh2: ED25519 SHA256:abc",
           "Received disconnect from 203.0.113.5 port 51234:11: Bye Bye [preauth]",
           "Connection closed by authenticating user root 203.0.113.5 port 51234 [preauth]",
       }},
      {"HTTP scanner",
       {
           "203.0.113.9 - - [15/Dec/2026:16:00:00 +0000] \"GET /.env HTTP/1.1\" 404 153 \"-\" "
           "\"curl/8.0\"",
           "203.0.113.9 - - [15/Dec/2026:16:00:01 +0000] \"POST /wp-login.php HTTP/1.1\" 404 153 "
           "\"-\" \"Mozilla/5.0\"",
           "198.51.100.3 - - [15/Dec/2026:16:00:02 +0000] \"GET /phpmyadmin/index.php HTTP/1.1\" "
           "404 0 \"http://192.0.2.1/\" \"Mozilla/5.0\"",
           "2001:db8::9 - - [15/Dec/2026:16:00:03 +0000] \"GET /.git/config HTTP/1.1\" 404 153 "
           "\"-\" \"curl/8.0\"",
           "2001:db8:0::9 - - [15/Dec/2026:16:00:03 +0000] \"GET /.env HTTP/1.1\" 404 153 \"-\" "
           "\"curl/8.0\"",
           // Ordinary traffic, and a path this site does have.
           "192.0.2.44 - - [15/Dec/2026:16:00:03 +0000] \"GET /index.html HTTP/1.1\" 200 5120 "
           "\"-\" \"Mozilla/5.0\"",
           "192.0.2.44 - - [15/Dec/2026:16:00:04 +0000] \"GET /xmlrpc.php HTTP/1.1\" 200 42 \"-\" "
           "\"WordPress\"",
       }},
  };
  const std::map<std::string, std::map<std::string, int64_t>> expected = {
      {"OpenSSH failed login",
       {{"203.0.113.5", 1}, {"198.51.100.7", 2}, {"198.51.100.8", 1}, {"2001:db8::5", 2}}},
      {"OpenSSH failed login (journal)",
       {{"203.0.113.5", 1}, {"198.51.100.7", 1}, {"198.51.100.8", 1}}},
      {"HTTP scanner", {{"203.0.113.9", 2}, {"198.51.100.3", 1}, {"2001:db8::9", 2}}},
  };

  // The rules with their own patterns; those taking a filter are checked
  // against the filter's samples (tests/filters).
  size_t own = 0;
  for (const conf::LogfileRule& rule : config.LogMonitor) {
    if (!rule.Filter.empty()) continue;
    ++own;
    ASSERT_TRUE(samples.count(rule.Name)) << rule.Name;
    EXPECT_EQ(countAll(rule, samples.at(rule.Name), logger), expected.at(rule.Name)) << rule.Name;
  }
  EXPECT_EQ(own, samples.size());
}

// The OpenSSH rules on what a real OpenSSH 9.2 wrote for three failed
// connections (see tests/monitor/sshd_test.cpp, which captures them): a
// known user mistyping two passwords, an unknown user trying two, an
// unknown user trying none. Each connection is given an address of its own.
TEST(Examples, OpenSSHRulesCountEachRealFailedAttemptOnce) {
  testsupport::TempDir dir;
  logging::Logger logger;
  logging::openLog(logger, dir.file("log"), 4);
  conf::Loaded loaded = conf::load(testsupport::sourceDir() + "/examples");
  ASSERT_TRUE(loaded.config.ok()) << loaded.config.error();
  const conf::Config& config = loaded.config.value();

  std::vector<std::string> lines;
  std::map<std::string, std::string> addressOfPid;
  for (std::string line : testsupport::splitLines(
           testsupport::readFile(testsupport::sourceDir() + "/tests/monitor/data/sshd-9.2.log"))) {
    std::string pid;
    ASSERT_TRUE(RE2::PartialMatch(line, R"(sshd\[(\d+)\]: )", &pid)) << line;
    if (!addressOfPid.count(pid))
      addressOfPid[pid] = "203.0.113." + std::to_string(addressOfPid.size() + 1);
    RE2::GlobalReplace(&line, R"(127\.0\.0\.1)", addressOfPid[pid]);
    lines.push_back(line);
  }
  ASSERT_EQ(addressOfPid.size(), 3u);
  // The known user's two passwords count twice, each unknown user once.
  const std::map<std::string, int64_t> expected{
      {"203.0.113.1", 2}, {"203.0.113.2", 1}, {"203.0.113.3", 1}};
  EXPECT_EQ(countAll(ruleNamed(config, "OpenSSH failed login"), lines, logger), expected);

  // Through a real journal: sshd's lines as journald keeps them, next to
  // the same text written by a program of another unit, read with the
  // rule's own matches and counted by the monitor's pass.
  const conf::LogfileRule& journalRule = ruleNamed(config, "OpenSSH failed login (journal)");
  common::Result<common::JournalMatches> matches = common::parseJournalMatches(journalRule.Journal);
  ASSERT_EQ(matches.error(), "");
  const std::string journal = dir.file("system.journal");
  ASSERT_EQ(
      testsupport::appendJournal(
          journal, {testsupport::unitEntry("ssh.service", "Server listening on 0.0.0.0 port 22.")}),
      "");
  monitor::Journal reader;
  ASSERT_EQ(reader.open(matches.value(), dir.path).error(), "");
  std::vector<testsupport::JournalEntry> entries;
  for (const std::string& line : lines) {
    const std::string message = line.substr(line.find("]: ") + 3);
    entries.push_back(
        {{"MESSAGE", message}, {"_SYSTEMD_UNIT", "ssh.service"}, {"SYSLOG_IDENTIFIER", "sshd"}});
    entries.push_back({{"MESSAGE", message},
                       {"_SYSTEMD_UNIT", "session-4.scope"},
                       {"SYSLOG_IDENTIFIER", "sshd"}});
  }
  ASSERT_EQ(testsupport::appendJournal(journal, entries), "");
  ASSERT_EQ(reader.beginPass().error(), "");
  monitor::CountTable counts =
      monitor::countPass(reader, monitor::compilePatterns(journalRule), logger);
  EXPECT_EQ((std::map<std::string, int64_t>(counts.begin(), counts.end())), expected);
}

// The example rules are disabled, so a plain load does not check them:
// here each is enabled (its log file made to exist) and must load.
TEST(Examples, EveryRuleLoadsOnceEnabled) {
  testsupport::TempDir dir;
  std::string xml = testsupport::readFile(testsupport::sourceDir() + "/examples/config.xml");
  RE2::GlobalReplace(&xml, "<enable>false</enable>", "<enable>true</enable>");
  RE2::GlobalReplace(&xml, "<logpath>[^<]*/", "<logpath>" + dir.path + "/");
  // A rule whose filter the tree does not have stays off.
  for (size_t at = 0; (at = xml.find("<filter>", at)) != std::string::npos; ++at) {
    std::string name = xml.substr(at + 8, xml.find('<', at + 8) - at - 8);
    size_t enable = xml.find("<enable>true</enable>", at);
    if (!std::filesystem::exists(testsupport::sourceDir() + "/filters/" + name + ".xml"))
      xml.replace(enable, 21, "<enable>false</enable>");
  }
  std::filesystem::create_directory_symlink(testsupport::sourceDir() + "/filters",
                                            dir.file("filters"));
  for (const char* f :
       {"auth.log", "access.log", "error.log", "mail.log", "vsftpd.log", "proftpd.log",
        "errors.log", "mumble-server.log", "mainlog", "openvpn.log", "postgresql-15-main.log",
        "haproxy.log", "xrdp-sesman.log", "trusted-ip.txt", "trusted-dns.txt"})
    testsupport::writeFile(dir.file(f), "");
  // The fleet is switched on too: its credentials must be a private file.
  RE2::GlobalReplace(&xml, "<credentials>[^<]*</credentials>",
                     "<credentials>" + dir.file("fleet.cred") + "</credentials>");
  // So are the notify targets: their secrets come from files.
  RE2::GlobalReplace(&xml, "<(tokenfile|keyfile)>[^<]*</", "<\\1>" + dir.file("secret") + "</");
  testsupport::writePrivate(dir.file("secret"), "example\n");
  testsupport::writeFile(dir.file("config.xml"), xml);
  testsupport::writeFile(dir.file("fleet.cred"), "token example\n");
  chmod(dir.file("fleet.cred").c_str(), 0600);
  conf::Loaded loaded = conf::load(dir.path);
  ASSERT_TRUE(loaded.config.ok()) << loaded.config.error();
  for (const conf::Note& note : loaded.notes)
    EXPECT_EQ(note.kind, conf::Note::Echo) << "no default needed: " << note.text;
  const std::vector<notify::Target>& targets = loaded.config->Notify;
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(), [](auto& t) { return t.Enable; }), 4);
  const conf::LogfileRule& journal =
      ruleNamed(loaded.config.value(), "OpenSSH failed login (journal)");
  EXPECT_EQ(journal.JournalMatches, (common::JournalMatches{{"_SYSTEMD_UNIT=ssh.service"}}));
  EXPECT_EQ(journal.JournalDir, "");
  for (const char* name : {"OpenSSH failed login", "OpenSSH failed login (journal)"}) {
    const conf::LogfileRule& r = ruleNamed(loaded.config.value(), name);
    EXPECT_EQ(std::vector<int64_t>({r.TimesMax, r.Interval, r.FindTime}),
              std::vector<int64_t>({3, 5, 600}))
        << name;
  }
}

// The installed configuration protects SSH through the journal or its log
// file, whichever the host has, and carries
// every other service's filter as a disabled rule; the examples show the
// same rules.
TEST(Examples, InstalledConfigurationEnablesOpenSSHAndShowsTheOtherFilters) {
  testsupport::TempDir dir;
  for (const char* f : {"config.xml", "trusted-ip.txt", "trusted-dns.txt"})
    std::filesystem::copy(testsupport::sourceDir() + "/dist/etc/" + f, dir.file(f));
  std::filesystem::create_directory_symlink(testsupport::sourceDir() + "/filters",
                                            dir.file("filters"));
  conf::Loaded dist = conf::load(dir.path);
  ASSERT_TRUE(dist.config.ok()) << dist.config.error();
  EXPECT_TRUE(dist.unknown.empty());
  EXPECT_EQ(dist.config->Common.DataFile, "/var/lib/ulvo/ipdb.csv");  // the unit's state directory
  std::vector<std::string> rules, enabled;
  for (const conf::LogfileRule& r : dist.config->LogMonitor) {
    rules.push_back(shownRule(r));
    if (r.Enable) enabled.push_back(r.Name);
  }
  EXPECT_EQ(enabled, std::vector<std::string>{"openssh"});
  EXPECT_EQ(rules, (std::vector<std::string>{
                       "openssh _SYSTEMD_UNIT=ssh.service /var/log/auth.log 5 5 600",
                       "openssh-aggressive _SYSTEMD_UNIT=ssh.service 5 5 600",
                       "dropbear /var/log/auth.log 5 5 600",
                       "nginx-auth /var/log/nginx/error.log 5 5 600",
                       "apache-auth /var/log/apache2/error.log 5 5 600",
                       "http-scan /var/log/nginx/access.log 5 5 600",
                       "postfix-sasl /var/log/mail.log 5 5 600",
                       "dovecot /var/log/mail.log 5 5 600",
                       "vsftpd /var/log/vsftpd.log 5 5 600",
                       "proftpd /var/log/proftpd/proftpd.log 5 5 600",
                       "pure-ftpd _SYSTEMD_UNIT=pure-ftpd.service 5 5 600",
                       "mariadb /var/log/mysql/error.log 5 5 600",
                       "nginx-limit-req /var/log/nginx/error.log 5 5 600",
                       "nginx-bad-request /var/log/nginx/access.log 5 5 600",
                       "pam-generic /var/log/auth.log 5 5 600",
                       "exim /var/log/exim4/mainlog 5 5 600",
                       "openvpn /var/log/openvpn/openvpn.log 5 5 600",
                       "postgresql /var/log/postgresql/postgresql-15-main.log 5 5 600",
                       "postgresql-aggressive /var/log/postgresql/postgresql-15-main.log 5 5 600",
                       "named-refused _SYSTEMD_UNIT=named.service 5 5 600",
                       "haproxy /var/log/haproxy.log 5 5 600",
                       "squid /var/log/squid/access.log 5 5 600",
                       "squid-aggressive /var/log/squid/access.log 5 5 600",
                       "xrdp /var/log/xrdp-sesman.log 5 5 600",
                       "courier /var/log/mail.log 5 5 600",
                       "cyrus /var/log/mail.log 5 5 600",
                       "roundcube /var/log/roundcube/errors.log 5 5 600",
                       "wordpress /var/log/apache2/access.log 5 5 600",
                       "wordpress-aggressive /var/log/apache2/access.log 5 5 600",
                       "apache-probe /var/log/apache2/error.log 5 5 600",
                       "cockpit /var/log/auth.log 5 5 600",
                       "mumble-server /var/log/mumble-server/mumble-server.log 5 5 600",
                   }));
  // One rule for each shipped filter, whichever filters there are.
  std::set<std::string> ruled, shipped;
  for (const conf::LogfileRule& r : dist.config->LogMonitor) ruled.insert(r.Filter);
  for (const conf::Filter& f : conf::listFilters({testsupport::sourceDir() + "/filters"}, nullptr))
    shipped.insert(f.Name);
  EXPECT_EQ(ruled, shipped);
  EXPECT_EQ(ruled.size(), dist.config->LogMonitor.size());
  const conf::LogfileRule& ssh = dist.config->LogMonitor.front();
  EXPECT_EQ(ssh.JournalMatches, (common::JournalMatches{{"_SYSTEMD_UNIT=ssh.service"}}));
  EXPECT_TRUE(ssh.ErrorPattern && ssh.IPPattern);

  conf::Loaded examples = conf::load(testsupport::sourceDir() + "/examples");
  ASSERT_TRUE(examples.config.ok()) << examples.config.error();
  std::vector<std::string> shown;
  for (const conf::LogfileRule& r : examples.config->LogMonitor)
    if (!r.Filter.empty()) shown.push_back(shownRule(r));
  EXPECT_EQ(shown, rules);
}

// The README shows the journal rule as it is in the examples, enabled.
TEST(Examples, ReadmeShowsTheExampleJournalRule) {
  auto rule = [](std::string text) {
    std::string r;
    EXPECT_TRUE(RE2::PartialMatch(
        text, R"((?s)(<logfilerule>\s*<name>OpenSSH failed login \(journal\).*?</logfilerule>))",
        &r));
    RE2::GlobalReplace(&r, R"(\s+)", " ");
    return r;
  };
  std::string example =
      rule(testsupport::readFile(testsupport::sourceDir() + "/examples/config.xml"));
  RE2::GlobalReplace(&example, "<enable>false</enable>", "<enable>true</enable>");
  EXPECT_EQ(rule(testsupport::readFile(testsupport::sourceDir() + "/README.md")), example);
}

// What the shipped files tell an administrator holds: the configuration is
// read again on reload, the address list takes CIDR lines, the package
// enables a rule; and in the man page every setting (a ".B settings/..."
// line followed by its "Default:") starts a paragraph of its own.
TEST(Examples, ShippedTextsSayWhatHolds) {
  const std::string src = testsupport::sourceDir();
  for (const char* f :
       {"/dist/etc/config.xml", "/dist/etc/trusted-ip.txt", "/dist/etc/trusted-dns.txt",
        "/examples/config.xml", "/examples/trusted-ip.txt", "/examples/trusted-dns.txt"}) {
    const std::string text = testsupport::readFile(src + f);
    for (const char* stale : {"re-read while", "Read once", "once at start"})
      EXPECT_EQ(text.find(stale), std::string::npos) << f << ": " << stale;
  }
  for (const char* f : {"/dist/etc/config.xml", "/dist/etc/trusted-ip.txt"})
    EXPECT_NE(testsupport::readFile(src + f).find("CIDR"), std::string::npos) << f;
  EXPECT_NE(testsupport::readFile(src + "/dist/etc/config.xml").find("reload"), std::string::npos);
  EXPECT_EQ(testsupport::readFile(src + "/debian/control").find("every rule"), std::string::npos);

  const std::vector<std::string> man =
      testsupport::splitLines(testsupport::readFile(src + "/man/ulvo.8"));
  size_t settings = 0;
  for (size_t i = 1; i + 1 < man.size(); ++i) {
    if (!man[i].starts_with(".B settings/") || !man[i + 1].starts_with("Default:")) continue;
    ++settings;
    EXPECT_EQ(man[i - 1], ".TP") << man[i];
  }
  EXPECT_GE(settings, 5u);
  // Each setting a reload refuses is named in the man page's RELOAD.
  const std::string all = testsupport::readFile(src + "/man/ulvo.8");
  const std::string reload = all.substr(all.find(".SH RELOAD"));
  for (const char* s :
       {"settings/firewall/mode", "settings/supportDocker/enable", "settings/ipv6/prefix",
        "settings/control/socket", "settings/metrics/listen"})
    EXPECT_NE(reload.substr(0, reload.find(".SH ", 1)).find(s), std::string::npos) << s;
}
