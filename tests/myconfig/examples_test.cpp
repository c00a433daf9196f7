// The example configuration loads, and its rules catch what they promise on
// real-looking log lines and leave ordinary traffic alone.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "monitor/logmonitor.h"
#include "myconfig/myconfig.h"
#include "support/support.h"

namespace {

// Gives each line to countLine with one shared table and returns the hits per address. TimesMax,
// Interval and Enable are not looked at here, so a disabled rule can be tried and a single hit
// shows.
std::map<std::string, int64_t> countAll(const myconfig::LogfileRule& rule,
                                        const std::vector<std::string>& lines,
                                        const myloger::Loger& loger) {
  monitor::LinePatterns pats = monitor::compilePatterns(rule);
  monitor::CountTable counts;
  for (const std::string& l : lines) monitor::countLine(l, pats, counts, loger);
  // The table is copied into an ordered map so that EXPECT_EQ can compare it with a plain literal
  // and a failure prints the addresses in a fixed order.
  return {counts.begin(), counts.end()};
}

}  // namespace

TEST(Examples, RulesCatchSampleLines) {
  testsupport::TempDir dir;
  myloger::Loger loger;
  myloger::openLog(loger, dir.file("log"), 4);
  myconfig::LoadResult loaded = myconfig::load(testsupport::sourceDir() + "/examples", loger);
  ASSERT_EQ(loaded.error, "");
  const myconfig::Config& config = loaded.config;
  EXPECT_EQ(config.Common.TrustedIP, "^127\\.|^::1$");
  EXPECT_TRUE(config.Common.TrustedNetworks.empty()) << "the CIDR lines are comments";
  EXPECT_EQ(config.Settings.IPv6Prefix, 128);
  ASSERT_EQ(config.Honeypot.size(), 1u);
  EXPECT_TRUE(config.Honeypot[0].Enable);

  const std::map<std::string, std::vector<std::string>> samples = {
      {"OpenSSH failed login",
       {
           "Dec 15 06:25:01 web1 sshd[812]: Failed password for root from 203.0.113.5 port 51234 ssh2",
           "Dec 15 06:25:03 web1 sshd[812]: Failed password for invalid user admin from 203.0.113.5 port 51236 ssh2",
           "Dec 15 06:25:04 web1 sshd[813]: Invalid user oracle from 198.51.100.7 port 40022",
           "Dec 15 06:25:05 web1 sshd[813]: Connection closed by invalid user oracle 198.51.100.7 port 40022 [preauth]",
           "Dec 15 06:25:06 web1 sshd[814]: Failed password for root from 2001:db8::5 port 51300 ssh2",
           "Dec 15 06:25:07 web1 sshd[814]: Invalid user cafe from 2001:DB8:0:0::5 port 51302",
           "Dec 15 06:25:08 web1 sshd[815]: Invalid user ftp from ::ffff:198.51.100.7 port 40100",
           // Ordinary traffic.
           "Dec 15 06:26:00 web1 sshd[900]: Accepted publickey for deploy from 192.0.2.10 port 50000 ssh2: ED25519 SHA256:abc",
           "Dec 15 06:26:00 web1 sshd[900]: pam_unix(sshd:session): session opened for user deploy(uid=1000) by (uid=0)",
           "Dec 15 06:26:01 web1 sshd[812]: Received disconnect from 203.0.113.5 port 51234:11: Bye Bye [preauth]",
           "Dec 15 06:26:02 web1 CRON[901]: pam_unix(cron:session): session closed for user root",
       }},
      {"HTTP scanner",
       {
           "203.0.113.9 - - [15/Dec/2026:16:00:00 +0000] \"GET /.env HTTP/1.1\" 404 153 \"-\" \"curl/8.0\"",
           "203.0.113.9 - - [15/Dec/2026:16:00:01 +0000] \"POST /wp-login.php HTTP/1.1\" 404 153 \"-\" \"Mozilla/5.0\"",
           "198.51.100.3 - - [15/Dec/2026:16:00:02 +0000] \"GET /phpmyadmin/index.php HTTP/1.1\" 404 0 \"http://192.0.2.1/\" \"Mozilla/5.0\"",
           "2001:db8::9 - - [15/Dec/2026:16:00:03 +0000] \"GET /.git/config HTTP/1.1\" 404 153 \"-\" \"curl/8.0\"",
           "2001:db8:0::9 - - [15/Dec/2026:16:00:03 +0000] \"GET /.env HTTP/1.1\" 404 153 \"-\" \"curl/8.0\"",
           // Ordinary traffic, and a path this site does have.
           "192.0.2.44 - - [15/Dec/2026:16:00:03 +0000] \"GET /index.html HTTP/1.1\" 200 5120 \"-\" \"Mozilla/5.0\"",
           "192.0.2.44 - - [15/Dec/2026:16:00:04 +0000] \"GET /xmlrpc.php HTTP/1.1\" 200 42 \"-\" \"WordPress\"",
       }},
  };
  const std::map<std::string, std::map<std::string, int64_t>> expected = {
      {"OpenSSH failed login", {{"203.0.113.5", 2}, {"198.51.100.7", 3}, {"2001:db8::5", 2}}},
      {"HTTP scanner", {{"203.0.113.9", 2}, {"198.51.100.3", 1}, {"2001:db8::9", 2}}},
  };

  ASSERT_EQ(config.LogMonitor.size(), samples.size());
  for (const myconfig::LogfileRule& rule : config.LogMonitor) {
    ASSERT_TRUE(samples.count(rule.Name)) << rule.Name;
    EXPECT_EQ(countAll(rule, samples.at(rule.Name), loger), expected.at(rule.Name)) << rule.Name;
  }
}
