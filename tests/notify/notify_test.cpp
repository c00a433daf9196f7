// Notifications: the bodies and their escaping, the targets' checks, and
// the sender against real servers of the test's own in its private network
// namespace: an HTTPS recorder with a throw-away certificate (recorder.py),
// which also checks the abuse report's documented shape, and a real
// Postfix delivering into a maildir (postfix.sh). Last, a whole daemon in
// process whose block reaches a target of each kind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "manager/fixture.h"
#include "monitor/honeypot.h"
#include "notify/format.h"
#include "notify/notifier.h"
#include "notify/settings.h"
#include "reload/plan.h"
#include "supervisor/daemon.h"
#include "support/support.h"

using testsupport::readFile;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::waitUntil;
using testsupport::writeFile;
using testsupport::writePrivate;

namespace {

notify::Message blockOf(const std::string& ip, const std::string& rule, const std::string& host) {
  notify::Event e{notify::EventType::block, 1767225600, ip, rule, host, 2, ""};
  return {e.type, e.time, 1, {e}};
}

notify::Target webhook(const std::string& format, const std::string& tpl = "") {
  notify::Target t;
  t.Name = "hook";
  t.Kind = "webhook";
  t.Url = "https://hooks.example/x";
  t.Format = format;
  t.Template = tpl;
  std::vector<notify::Target> ts{t};
  EXPECT_EQ(notify::checkTargets(ts).error(), "");
  return ts[0];
}

// A stranger's host name and rule name, with what each format must defuse.
const std::string kHostile = "evil\"}\n<@everyone>&\x01\xff";

TEST(NotifyFormat, OutsideTextIsEscapedForEachFormat) {
  const notify::Message m = blockOf("192.0.2.7", "ssh", kHostile);
  struct Case {
    std::string format, tpl;
    std::vector<std::string> has, hasNot;
  };
  const Case cases[] = {
      {"json",
       "",
       {"\"ip\":\"192.0.2.7\"", "\"rule\":\"ssh\"", "evil\\\"}\\u000a<@everyone>&\\u0001\\ufffd",
        "\"counter\":2", "\"count\":1", "\"event\":\"block\"", "\"time\":\"2026-01-01T00:00:00Z\""},
       {"\n", "\x01", "\xff"}},
      {"slack", "", {"{\"text\":\"", "&lt;@everyone&gt;&amp;"}, {"<@", "\n", "\"}\n"}},
      {"discord", "", {"\"allowed_mentions\":{\"parse\":[]}", "{\"content\":\""}, {"\n", "\"}\n"}},
      {"ntfy",
       "",
       {"blocked 192.0.2.7 [evil\"}\\x0a<@everyone>&\\x01\\xff] (rule ssh, offence 2)"},
       {"\n"}},
      {"template", "{\"msg\":\"{host} via {rule}\"}", {"{\"msg\":\"evil\\\"}\\u000a"}, {"\n"}},
      {"template", "{ip} is out: {nosuch}", {"192.0.2.7 is out: {nosuch}"}, {}},
  };
  for (const Case& c : cases) {
    const notify::Body b = notify::webhookBody(webhook(c.format, c.tpl), m, "node1");
    for (const std::string& s : c.has)
      EXPECT_NE(b.text.find(s), std::string::npos) << c.format << ": " << b.text;
    for (const std::string& s : c.hasNot)
      EXPECT_EQ(b.text.find(s), std::string::npos) << c.format << ": " << s;
  }
}

TEST(NotifyFormat, MailSubjectCannotAddHeadersAndAbuseCommentKeepsLocalTextOut) {
  notify::Target t;
  t.To = "ops@notify.test";
  const std::string mail =
      notify::mailText(t, blockOf("192.0.2.7", "ssh", "x\r\nBcc: victim@example.org"), "n");
  const std::vector<std::string> lines = splitLines(mail);
  for (const std::string& l : lines) EXPECT_NE(l.rfind("Bcc:", 0), 0u) << mail;
  EXPECT_NE(mail.find("Subject: ulvo on n blocked 192.0.2.7 [x\\x0d\\x0aBcc:"), std::string::npos);

  t.Categories = "ssh=18,22 *=15";
  notify::Event e{notify::EventType::block,
                  0,
                  "2001:db8::1",
                  "ssh",
                  "h",
                  3,
                  "/var/log/auth.log: Failed password for admin"};
  const std::string form = notify::abuseForm(t, e);
  EXPECT_EQ(form,
            "ip=2001%3Adb8%3A%3A1&categories=18%2C22&comment=Blocked%20by%20ulvo%3A%20rule%20"
            "ssh%2C%20offence%203");
  e.rule = "web/../etc passwd";
  EXPECT_NE(notify::abuseForm(t, e).find("categories=15"), std::string::npos);
  EXPECT_EQ(notify::abuseForm(t, e).find("%2F"), std::string::npos);
}

TEST(NotifyFormat, ADigestCountsEverythingAndListsTheFirst) {
  notify::Message m{notify::EventType::block, 0, 412, {}};
  for (int i = 0; i < 20; ++i)
    m.events.push_back(
        {notify::EventType::block, 0, "198.51.100." + std::to_string(i), "ssh", "", 1, ""});
  const std::string s = notify::summary(m, "n");
  EXPECT_EQ(
      s.rfind("412 addresses blocked in the last minute on n: 198.51.100.0, 198.51.100.1,", 0), 0u)
      << s;
  EXPECT_NE(s.find("198.51.100.19 and 392 more"), std::string::npos) << s;
}

TEST(NotifySettings, TargetsAreCheckedAtLoad) {
  TempDir dir;
  writePrivate(dir.file("token"), "s3cret\n");
  writePrivate(dir.file("open"), "s3cret\n", 0644);
  struct Case {
    std::string kind, field, value, error;  // field set on a good target of kind
  };
  const Case cases[] = {
      {"webhook", "", "", ""},
      {"mail", "", "", ""},
      {"abuseipdb", "", "", ""},
      {"pager", "", "", "unknown kind \"pager\""},
      {"webhook", "url", "https://user:pw@hooks.example/x", "carries credentials"},
      {"webhook", "url", "https://tok@hooks.example", "carries credentials"},
      {"webhook", "url", "ftp://hooks.example/x", "must begin with https://"},
      {"webhook", "url", "https://hooks.example/a b", "blank"},
      {"webhook", "format", "xml", "unknown format"},
      {"webhook", "format", "template", "needs a template"},
      {"webhook", "events", "block, sometimes", "unknown event \"sometimes\""},
      {"webhook", "tokenfile", "/nonexistent", "cannot be read"},
      {"webhook", "tokenfile", dir.file("open"),
       "tokenfile \"" + dir.file("open") +
           "\" has mode 0644 - it must not be accessible to group or others (chmod 600)"},
      {"abuseipdb", "keyfile", dir.path, "is not a regular file"},
      {"mail", "to", "-oQ/tmp@x.org", "plain mail address"},
      {"mail", "to", "a b@x.org", "plain mail address"},
      {"mail", "to", "root", "plain mail address"},
      {"mail", "to", "a@x.org,b@y.org", "plain mail address"},
      {"mail", "sendmail", "sendmail", "absolute path"},
      {"abuseipdb", "keyfile", "", "needs a keyfile"},
      {"abuseipdb", "categories", "ssh=18,x", "not numbers"},
      {"abuseipdb", "baseurl", "http://k:v@127.0.0.1", "carries credentials"},
  };
  for (const Case& c : cases) {
    notify::Target t;
    t.Name = "t";
    t.Kind = c.kind;
    t.Url = "https://hooks.example/x";
    t.To = "ops@notify.test";
    t.KeyFile = t.TokenFile = dir.file("token");
    if (c.field == "url") t.Url = c.value;
    if (c.field == "format") t.Format = c.value;
    if (c.field == "events") t.Events = c.value;
    if (c.field == "tokenfile") t.TokenFile = c.value;
    if (c.field == "to") t.To = c.value;
    if (c.field == "sendmail") t.Sendmail = c.value;
    if (c.field == "keyfile") t.KeyFile = c.value;
    if (c.field == "categories") t.Categories = c.value;
    if (c.field == "baseurl") t.BaseUrl = c.value;
    std::vector<notify::Target> ts{t};
    const common::Status s = notify::checkTargets(ts);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.kind << ": " << s.error();
      if (c.kind != "mail") {
        EXPECT_EQ(ts[0].secret, "s3cret");
      }
      // The secret is read, never shown: the error of a later target does
      // not carry it either.
    } else {
      EXPECT_NE(s.error().find(c.error), std::string::npos) << c.value << ": " << s.error();
      EXPECT_EQ(s.error().find("s3cret"), std::string::npos);
      EXPECT_EQ(s.error().find("pw@"), std::string::npos) << s.error();
    }
  }
  std::vector<notify::Target> twice(2, webhook("json"));
  EXPECT_NE(notify::checkTargets(twice).error().find("given twice"), std::string::npos);
}

// The section as config.xml and a drop-in give it: the secret read at
// load, a drop-in changing one element of a target by its name, and a URL
// with credentials stopping the load without showing them.
TEST(NotifySettings, TheSectionLoadsWithDropInsAndRefusesCredentials) {
  TempDir dir;
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  writePrivate(dir.file("token"), "s3cret\n");
  auto config = [&](const std::string& url) {
    return "<config><honeypot><honeypotrule><name>trap</name><bind>127.0.0.1:2323</bind>"
           "<enable>true</enable></honeypotrule></honeypot><notify><target><name>ops</name>"
           "<kind>webhook</kind><url>" +
           url + "</url><tokenfile>" + dir.file("token") +
           "</tokenfile><events>block, fatal</events><ratelimit>5</ratelimit></target>"
           "<target><name>off</name><enable>false</enable><kind>nonsense</kind></target>"
           "</notify></config>";
  };
  writeFile(dir.file("config.xml"), config("https://hooks.example/a"));
  std::filesystem::create_directory(dir.file("conf.d"));
  writeFile(dir.file("conf.d/ops.xml"),
            "<config><notify><target><name>ops</name><format>discord</format></target></notify>"
            "</config>");
  conf::Loaded loaded = conf::load(dir.path);
  ASSERT_TRUE(loaded.config.ok()) << loaded.config.error();
  const std::vector<notify::Target>& ts = loaded.config->Notify;
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].Url, "https://hooks.example/a");
  EXPECT_EQ(ts[0].Format, "discord");
  EXPECT_EQ(ts[0].RateLimit, 5);
  EXPECT_EQ(ts[0].secret, "s3cret");
  EXPECT_EQ(ts[0].eventMask, static_cast<uint32_t>(notify::EventType::block) |
                                 static_cast<uint32_t>(notify::EventType::fatal) |
                                 static_cast<uint32_t>(notify::EventType::test));
  EXPECT_EQ(notify::enabledTargets(ts).size(), 1u);

  writeFile(dir.file("config.xml"), config("https://bot:hunter2@hooks.example/a"));
  loaded = conf::load(dir.path);
  ASSERT_FALSE(loaded.config.ok());
  EXPECT_EQ(loaded.config.error(),
            "Invalid configuration. Invalid notify target \"ops\": url carries credentials - put "
            "a token in a file named by tokenfile");
}

// A reload takes a target again when its token file's content changed,
// though no element did.
TEST(NotifySettings, AChangedSecretIsAChangeForTheReload) {
  conf::Config was, is;
  for (conf::Config* c : {&was, &is}) c->Notify.push_back(webhook("json"));
  is.Notify[0].secret = "new";
  EXPECT_TRUE(reload::planReload(was, is).notify);
  EXPECT_FALSE(reload::planReload(is, is).notify);
}

// ---------------------------------------------------------------------------
// Against real servers.

std::string sh(const std::string& command) {
  testsupport::RunResult r = testsupport::run("/bin/sh", {"-c", command});
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

// The HTTPS recorder with its throw-away certificate for 127.0.0.1.
struct Recorder {
  explicit Recorder(const TempDir& dir, std::vector<std::string> options = {},
                    const std::string& name = "rec")
      : log(dir.file(name + ".log")), ca(dir.file("cert.pem")) {
    if (access(ca.c_str(), F_OK) != 0)
      sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
         "subjectAltName=IP:127.0.0.1 -keyout " +
         dir.file("key.pem") + " -out " + ca + " 2>/dev/null");
    const std::string portFile = dir.file(name + ".port");
    std::vector<std::string> args{testsupport::sourceDir() + "/tests/notify/recorder.py", portFile,
                                  log, ca, dir.file("key.pem")};
    args.insert(args.end(), options.begin(), options.end());
    pid = fork();
    if (pid == 0) testsupport::execProgram("/usr/bin/python3", args);
    EXPECT_TRUE(waitUntil([&] { return access(portFile.c_str(), F_OK) == 0; }));
    url = "https://127.0.0.1:" + readFile(portFile);
  }
  ~Recorder() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // The requests so far, one JSON line each.
  std::vector<std::string> requests() const {
    return access(log.c_str(), F_OK) == 0 ? splitLines(readFile(log)) : std::vector<std::string>{};
  }
  std::string log, ca, url;
  pid_t pid = -1;
};

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class NotifyServers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!managertest::privateNetworkNamespace()) GTEST_SKIP() << "run through tests/netns-run";
    logging::openLog(logger, dir.file("log"), 5);
    writePrivate(dir.file("token"), "tok-123\n");
  }
  void TearDown() override {
    if (logger.fd > 2) close(logger.fd);
  }
  notify::Target hookTo(const Recorder& r, int64_t rate = 0, int64_t retries = -1) {
    notify::Target t;
    t.Name = "hook";
    t.Kind = "webhook";
    t.Url = r.url + "/hook";
    t.CaFile = r.ca;
    t.TokenFile = dir.file("token");
    t.Events = "block unblock fatal";
    t.RateLimit = rate;
    t.Retries = retries;
    std::vector<notify::Target> ts{t};
    EXPECT_EQ(notify::checkTargets(ts).error(), "");
    return ts[0];
  }
  std::unique_ptr<notify::Notifier> start(std::vector<notify::Target> ts) {
    notify::Options o;
    o.node = "node1";
    o.backoff = std::chrono::milliseconds(50);
    auto n = notify::Notifier::start(std::move(ts), logger, o);
    EXPECT_TRUE(n.ok()) << n.error();
    return std::move(n).value();
  }
  static notify::Event block(const std::string& ip) {
    return {notify::EventType::block, 0, ip, "ssh", "", 1, ""};
  }
  std::string logText() { return readFile(dir.file("log")); }

  TempDir dir;
  logging::Logger logger;
};

TEST_F(NotifyServers, AWebhookDeliversOverHttpsWithItsTokenNeverLogged) {
  Recorder r(dir);
  auto n = start({hookTo(r)});
  n->post(block("192.0.2.10"));
  n->post({notify::EventType::repair, 0, "", "", "", 0, "chain"});  // not asked for
  ASSERT_TRUE(waitUntil([&] { return r.requests().size() == 1; }));
  const std::string req = r.requests()[0];
  EXPECT_TRUE(has(req, "\"method\": \"POST\"")) << req;
  EXPECT_TRUE(has(req, "\"authorization\": \"Bearer tok-123\"")) << req;
  EXPECT_TRUE(has(req, "\\\"ip\\\":\\\"192.0.2.10\\\"")) << req;
  ASSERT_TRUE(waitUntil([&] { return n->counts()[0].sent == 1; }));
  EXPECT_EQ(n->counts()[0].last, "HTTP 200");
  EXPECT_EQ(n->test("hook").value().text, "HTTP 200");
  EXPECT_FALSE(n->test("nosuch").ok());
  n->stop();
  EXPECT_EQ(r.requests().size(), 2u);
  EXPECT_FALSE(has(logText(), "tok-123"));
}

// 10,000 offenders at once within a rate limit of 60 a minute: a handful
// of messages whose counts add up to every block, not 10,000 requests.
TEST_F(NotifyServers, AFloodBecomesDigestsWithinTheRateLimit) {
  Recorder r(dir);
  auto n = start({hookTo(r, 60)});
  for (int i = 0; i < 10000; ++i)
    n->post(block("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256)));
  auto total = [&] {
    int64_t sum = 0;
    for (const std::string& req : r.requests()) {
      const size_t at = req.find("\\\"count\\\":");
      if (at != std::string::npos) sum += std::atoll(req.c_str() + at + 10);
    }
    return sum;
  };
  ASSERT_TRUE(waitUntil([&] { return total() == 10000; })) << total();
  EXPECT_LE(r.requests().size(), 3u);
  EXPECT_TRUE(has(r.requests().back(), "addresses blocked in the last minute"))
      << r.requests().back();
  const notify::TargetCounts c = n->counts()[0];
  EXPECT_GE(c.batched, 9000);
  EXPECT_EQ(c.dropped, 0);
}

TEST_F(NotifyServers, FailedSendsAreRetriedThenDroppedWithOneWarn) {
  Recorder flaky(dir, {"--statuses", "503,503,200"}, "flaky");
  // Every attempt takes a slot of the rate limit: a high one keeps it short.
  auto n = start({hookTo(flaky, 6000)});
  n->post(block("192.0.2.20"));
  ASSERT_TRUE(waitUntil([&] { return n->counts()[0].sent == 1; }));
  EXPECT_EQ(flaky.requests().size(), 3u);
  EXPECT_EQ(n->counts()[0].retried, 2);
  n->stop();

  Recorder refusing(dir, {"--statuses", "500"}, "refusing");
  n = start({hookTo(refusing, 6000, 1)});
  n->post(block("192.0.2.21"));
  ASSERT_TRUE(waitUntil([&] { return n->counts()[0].dropped == 1; }));
  EXPECT_EQ(refusing.requests().size(), 2u);
  Recorder notFound(dir, {"--statuses", "404"}, "notfound");  // no retry for a 4xx
  ASSERT_TRUE(n->apply({hookTo(notFound, 6000)}).ok());
  n->post(block("192.0.2.22"));
  ASSERT_TRUE(waitUntil([&] { return n->counts()[0].dropped == 2; }));
  EXPECT_EQ(notFound.requests().size(), 1u);
  n->stop();
  const std::vector<std::string> lines = testsupport::unstampLines(logText());
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN |Notify target \"hook\": dropped a block message after 2 attempts: "
                       "HTTP 500"),
            1);
}

// A target that never answers holds only the sender: every event is still
// taken at once, and the stop ends the send under way.
TEST_F(NotifyServers, AHangingTargetHoldsNobodyButTheSender) {
  testsupport::HangGuard guard(60);
  Recorder hang(dir, {"--hang"}, "hang");
  notify::Target t = hookTo(hang);
  t.Timeout = 3600;
  auto n = start({t});
  n->post(block("192.0.2.30"));
  ASSERT_TRUE(waitUntil([&] { return hang.requests().size() == 1; }));
  for (int i = 0; i < 10000; ++i) n->post(block("198.18.0." + std::to_string(i % 256)));
  EXPECT_EQ(n->counts()[0].pending, 10000);
  n->stop(std::chrono::milliseconds(500));
}

// A rule that goes silent is told once, not at every poll; once it reads
// again and goes silent anew, it is told again.
TEST_F(NotifyServers, ASilentRuleIsToldOncePerSilence) {
  Recorder r(dir);
  notify::Target t = hookTo(r, 6000);
  t.Events = "silent";
  std::vector<notify::Target> ts{t};
  ASSERT_EQ(notify::checkTargets(ts).error(), "");
  std::mutex mu;
  std::map<std::string, std::string> silent{{"openssh", "/var/log/auth.log"}};
  std::atomic<int> polls{0};
  notify::Options o;
  o.node = "node1";
  o.silentPoll = std::chrono::milliseconds(10);
  o.silentRules = [&] {
    ++polls;
    std::lock_guard lock(mu);
    return silent;
  };
  auto n = notify::Notifier::start(ts, logger, o);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(waitUntil([&] { return r.requests().size() == 1; }));
  EXPECT_TRUE(has(r.requests()[0], "rule openssh has read nothing: /var/log/auth.log"));
  const int seen = polls;
  ASSERT_TRUE(waitUntil([&] { return polls > seen + 5; }));
  EXPECT_EQ(r.requests().size(), 1u);
  {
    std::lock_guard lock(mu);
    silent.clear();
  }
  const int cleared = polls;
  ASSERT_TRUE(waitUntil([&] { return polls > cleared + 2; }));
  {
    std::lock_guard lock(mu);
    silent["openssh"] = "/var/log/auth.log";
  }
  EXPECT_TRUE(waitUntil([&] { return r.requests().size() == 2; }));
}

TEST_F(NotifyServers, AbuseReportsHaveTheDocumentedShapeOncePerAddressIn15Minutes) {
  writePrivate(dir.file("key"), "abuse-key-9\n");
  Recorder api(dir, {"--abuse-key", "abuse-key-9"}, "abuse");
  notify::Target t;
  t.Name = "abuse";
  t.Kind = "abuseipdb";
  t.KeyFile = dir.file("key");
  t.BaseUrl = api.url + "/";
  t.CaFile = api.ca;
  t.Categories = "ssh=18,22";
  t.Events = "block unblock";
  std::vector<notify::Target> ts{t};
  ASSERT_EQ(notify::checkTargets(ts).error(), "");
  auto n = start(ts);
  n->post(block("192.0.2.40"));
  n->post(block("192.0.2.40"));  // again within 15 minutes: not reported
  n->post({notify::EventType::unblock, 0, "192.0.2.40", "ssh", "", 0, ""});  // never reported
  n->post(block("2001:db8::41"));
  ASSERT_TRUE(waitUntil([&] { return n->counts()[0].sent == 2; })) << n->counts()[0].last;
  EXPECT_EQ(n->counts()[0].skipped, 1);
  const std::vector<std::string> reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(has(reqs[0], "\"path\": \"/api/v2/report\"")) << reqs[0];
  EXPECT_TRUE(has(reqs[0], "ip=192.0.2.40&categories=18%2C22&comment=")) << reqs[0];
  EXPECT_EQ(n->counts()[0].last, "HTTP 200");
  // The test checks the key without reporting anyone.
  EXPECT_EQ(n->test("abuse").value().text, "HTTP 200");
  EXPECT_TRUE(has(api.requests().back(), "/api/v2/check?ipAddress=127.0.0.1"));
  n->stop();
  EXPECT_FALSE(has(logText(), "abuse-key-9"));
}

// The recipient's maildir under a real Postfix of the test's own.
struct Postfix {
  explicit Postfix(const TempDir& dir) : root(dir.file("postfix")) {
    chmod(dir.path.c_str(), 0755);  // Postfix's own users find their way in
    sh(testsupport::sourceDir() + "/tests/notify/postfix.sh start " + root);
    setenv("MAIL_CONFIG", (root + "/conf").c_str(), 1);
  }
  ~Postfix() {
    unsetenv("MAIL_CONFIG");
    sh(testsupport::sourceDir() + "/tests/notify/postfix.sh stop " + root);
  }
  std::vector<std::string> mails() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(root + "/vmail/ops/new", ec))
      out.push_back(readFile(f.path()));
    return out;
  }
  std::string root;
};

TEST_F(NotifyServers, MailGoesThroughSendmailIntoTheMailbox) {
  Postfix mta(dir);
  notify::Target t;
  t.Name = "mail";
  t.Kind = "mail";
  t.To = "ops@notify.test";
  std::vector<notify::Target> ts{t};
  ASSERT_EQ(notify::checkTargets(ts).error(), "");
  auto n = start(ts);
  n->post({notify::EventType::block, 0, "192.0.2.50", "ssh", "x\nBcc: a@b.c", 1, ""});
  ASSERT_TRUE(waitUntil([&] { return mta.mails().size() == 1; })) << n->counts()[0].last;
  const std::string mail = mta.mails()[0];
  EXPECT_TRUE(has(
      mail, "Subject: ulvo on node1 blocked 192.0.2.50 [x\\x0aBcc: a@b.c] (rule ssh, offence 1)"))
      << mail;
  EXPECT_TRUE(has(mail, "Address: 192.0.2.50"));
  EXPECT_FALSE(has(mail, "\nBcc:"));
  EXPECT_EQ(n->counts()[0].last, "sendmail exited 0");
}

// ---------------------------------------------------------------------------
// The whole daemon: a honeypot's offender reaches a target of each kind;
// status, metrics and notify-test through ulvoctl show the targets but no
// secret; a reload changes a target live, and a refused one is told.

std::string daemonConfig(const std::string& sock, const std::string& hookUrl, const Recorder& api,
                         const TempDir& dir, const std::string& extra = "") {
  return "<config><settings><control><socket>" + sock +
         "</socket></control></settings><honeypot><honeypotrule><name>trap</name><bind>127.0.0.1:"
         "23261</bind><enable>true</enable></honeypotrule></honeypot><notify>"
         "<target><name>hook</name><kind>webhook</kind><format>slack</format><events>block "
         "reload</events><url>" +
         hookUrl + "</url><cafile>" + api.ca + "</cafile><tokenfile>" + dir.file("token") +
         "</tokenfile></target>"
         "<target><name>mail</name><kind>mail</kind><to>ops@notify.test</to></target>"
         "<target><name>abuse</name><kind>abuseipdb</kind><keyfile>" +
         dir.file("key") + "</keyfile><baseurl>" + api.url + "</baseurl><cafile>" + api.ca +
         "</cafile><categories>trap=14</categories></target>" + extra + "</notify></config>";
}

testsupport::RunResult ulvoctl(const std::string& sock, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-s", sock};
  all.insert(all.end(), args.begin(), args.end());
  return testsupport::run(testsupport::ulvoctlBinary(), all);
}

TEST_F(NotifyServers, TheDaemonsBlockReachesEveryKind) {
  Recorder hook(dir, {}, "hook");
  Recorder hook2(dir, {}, "hook2");
  writePrivate(dir.file("key"), "abuse-key-9\n");
  Recorder api(dir, {"--abuse-key", "abuse-key-9"}, "abuse");
  Postfix mta(dir);
  const std::string sock = dir.file("ulvo.sock");
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  writeFile(dir.file("config.xml"), daemonConfig(sock, hook.url + "/slack", api, dir));
  cli::Options options;
  options.cfgdir = dir.path;
  options.logfilepath = dir.file("log");
  options.loglevel = 5;
  {
    supervisor::Daemon daemon(options, logger);
    ASSERT_EQ(daemon.start().error(), "");
    daemon.queue().put({"203.0.113.60", "trap"});
    ASSERT_TRUE(waitUntil([&] { return hook.requests().size() == 1; })) << logText();
    EXPECT_TRUE(has(hook.requests()[0], "blocked 203.0.113.60 (rule trap, offence 1)"));
    ASSERT_TRUE(waitUntil([&] { return api.requests().size() == 1; })) << logText();
    EXPECT_TRUE(has(api.requests()[0], "ip=203.0.113.60&categories=14&"));
    ASSERT_TRUE(waitUntil([&] { return mta.mails().size() == 1; })) << logText();
    EXPECT_TRUE(has(mta.mails()[0], "blocked 203.0.113.60"));
    ASSERT_TRUE(waitUntil([&] {
      for (const notify::TargetCounts& c : daemon.notifier()->counts())
        if (c.sent != 1) return false;
      return true;
    }));

    const testsupport::RunResult tested = ulvoctl(sock, {"notify-test", "hook"});
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(tested.out, "hook: HTTP 200\n");
    EXPECT_EQ(ulvoctl(sock, {"notify-test", "nosuch"}).status, 1);
    const std::string status = ulvoctl(sock, {"status"}).out;
    EXPECT_TRUE(has(status,
                    "notify hook (webhook): sent 2, batched 0, retried 0, dropped 0, "
                    "pending 0, last: HTTP 200\n"))
        << status;
    EXPECT_TRUE(has(status, "notify abuse (abuseipdb): sent 1,")) << status;
    const std::string json = ulvoctl(sock, {"--json", "status"}).out;
    EXPECT_TRUE(has(json, "\"notify\":[{\"name\":\"hook\",\"kind\":\"webhook\",\"sent\":2"))
        << json;
    const std::string metrics = ulvoctl(sock, {"metrics"}).out;
    EXPECT_TRUE(has(metrics, "ulvo_notify_messages_sent_total{target=\"mail\",kind=\"mail\"} 1"))
        << metrics;
    for (const std::string& shown : {status, json, metrics, logText()}) {
      EXPECT_FALSE(has(shown, "tok-123"));
      EXPECT_FALSE(has(shown, "abuse-key-9"));
      EXPECT_FALSE(has(shown, "/slack"));
    }

    // Live: the hook moves, a target is added; the counts of the others stay.
    writeFile(dir.file("config.xml"),
              daemonConfig(sock, hook2.url + "/moved", api, dir,
                           "<target><name>ntfy</name><kind>webhook</kind><format>ntfy</format>"
                           "<url>" +
                               hook2.url + "/ntfy</url><cafile>" + api.ca + "</cafile></target>"));
    reload::Daemon::Outcome reloaded = daemon.reload();
    EXPECT_TRUE(reloaded.ok) << reloaded.text;
    EXPECT_EQ(reloaded.text, "notify targets reloaded\n");
    daemon.queue().put({"203.0.113.61", "trap"});
    ASSERT_TRUE(waitUntil([&] { return hook2.requests().size() == 2; })) << logText();
    EXPECT_EQ(hook.requests().size(), 2u);  // the first block and the test
    EXPECT_TRUE(has(readFile(hook2.log), "\"path\": \"/ntfy\""));
    EXPECT_TRUE(has(readFile(hook2.log), "\"title\": \"ulvo: block\""));
    EXPECT_TRUE(has(status, "notify mail (mail): sent 1,"));

    // A configuration refused at load: the target that asked hears why,
    // never the URL's credentials.
    writeFile(dir.file("config.xml"), daemonConfig(sock, "https://user:pw@127.0.0.1/x", api, dir));
    EXPECT_FALSE(daemon.reload().ok);
    ASSERT_TRUE(waitUntil([&] { return hook2.requests().size() == 3; })) << logText();
    EXPECT_TRUE(has(hook2.requests()[2], "refused a reload")) << hook2.requests()[2];
    EXPECT_TRUE(has(hook2.requests()[2], "carries credentials"));
    EXPECT_FALSE(has(hook2.requests()[2] + logText(), "pw@"));
    daemon.stop();
  }
  while (managertest::iptables({"-D", "INPUT", "-j", "ULVO"}).status == 0) {
  }
  managertest::iptables({"-F", "ULVO"});
  managertest::iptables({"-X", "ULVO"});
}

// A fleet whose server is out of reach is a fleet problem for the targets
// that ask for it.
TEST_F(NotifyServers, AFleetOutOfReachIsTold) {
  Recorder hook(dir);
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  writeFile(dir.file("config.xml"),
            "<config><settings><control><socket></socket></control><fleet><enable>true</enable>"
            "<url>nats://127.0.0.1:1</url><node>n1</node></fleet></settings><honeypot>"
            "<honeypotrule><name>trap</name><bind>127.0.0.1:23262</bind><enable>true</enable>"
            "</honeypotrule></honeypot><notify><target><name>hook</name><kind>webhook</kind>"
            "<events>fleet</events><url>" +
                hook.url + "/fleet</url><cafile>" + hook.ca +
                "</cafile></target></notify></config>");
  cli::Options options;
  options.cfgdir = dir.path;
  options.logfilepath = dir.file("log");
  options.loglevel = 5;
  supervisor::Daemon daemon(options, logger);
  ASSERT_EQ(daemon.start().error(), "");
  ASSERT_TRUE(waitUntil([&] { return hook.requests().size() == 1; })) << logText();
  EXPECT_TRUE(
      has(hook.requests()[0], "fleet problem: Fleet cannot reach NATS at nats://127.0.0.1:1"))
      << hook.requests()[0];
  daemon.stop();
  while (managertest::iptables({"-D", "INPUT", "-j", "ULVO"}).status == 0) {
  }
  managertest::iptables({"-F", "ULVO"});
  managertest::iptables({"-X", "ULVO"});
}

// The real daemon that cannot start tells the targets why before its
// Fatal line ends it.
TEST_F(NotifyServers, AFatalStartIsToldBeforeTheDaemonEnds) {
  Recorder hook(dir);
  common::Result<int> taken = monitor::listenTCP("127.0.0.1:23263");
  ASSERT_TRUE(taken.ok()) << taken.error();
  writeFile(dir.file("trusted-ip.txt"), "");
  writeFile(dir.file("trusted-dns.txt"), "");
  writeFile(dir.file("config.xml"),
            "<config><settings><control><socket></socket></control></settings><honeypot>"
            "<honeypotrule><name>trap</name><bind>127.0.0.1:23263</bind><enable>true</enable>"
            "</honeypotrule></honeypot><notify><target><name>hook</name><kind>webhook</kind>"
            "<events>fatal</events><url>" +
                hook.url + "/fatal</url><cafile>" + hook.ca +
                "</cafile></target></notify></config>");
  const testsupport::RunResult r =
      testsupport::run(testsupport::ulvoBinary(), {"-c", dir.path, "-l", dir.file("daemon.log")});
  close(taken.value());
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_EQ(hook.requests().size(), 1u) << readFile(dir.file("daemon.log"));
  EXPECT_TRUE(has(hook.requests()[0], "\\\"addresses\\\":[]}")) << hook.requests()[0];
  EXPECT_TRUE(has(hook.requests()[0], "Failed start honeypot.listen tcp 127.0.0.1:23263"))
      << hook.requests()[0];
  while (managertest::iptables({"-D", "INPUT", "-j", "ULVO"}).status == 0) {
  }
  managertest::iptables({"-F", "ULVO"});
  managertest::iptables({"-X", "ULVO"});
}

}  // namespace
