// Block lists over real HTTP and HTTPS: a small server (listserver.py) in
// this test's network namespace serves lists that change, fail, never end
// or never answer; the HTTPS one has a certificate of the test's own CA.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "blocklist/lists.h"
#include "common/curllib.h"
#include "support/support.h"

using testsupport::readFile;
using testsupport::writeFile;

namespace {

// A listserver.py of its own, serving dir, over TLS when cert is given.
struct Server {
  pid_t pid = -1;
  int port = 0;
  Server(const std::string& dir, const std::string& cert = "", const std::string& key = "") {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      std::vector<std::string> args{dir};
      // The certificate and key go as a pair; with an empty cert the script gets the directory
      // alone and serves plain HTTP.
      if (!cert.empty()) args.insert(args.end(), {cert, key});
      testsupport::execProgram(testsupport::sourceDir() + "/tests/blocklist/listserver.py", args);
    }
    ::close(out[1]);
    char buf[32] = {};
    // The server's standard output is the pipe, and its first output is the port it listens on.
    // The read doubles as the wait for the server to be ready.
    const ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    port = n > 0 ? std::atoi(buf) : 0;
    EXPECT_GT(port, 0);
  }
  ~Server() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://" + (tls ? "localhost" : "127.0.0.1") + ":" +
           std::to_string(port) + path;
  }
};

class FetchTest : public ::testing::Test {
 protected:
  // Taken once for the whole suite, before the first request, and given back after the last test.
  static void SetUpTestSuite() { ASSERT_TRUE(common::curl::acquire().ok()); }
  static void TearDownTestSuite() { common::curl::release(); }
  common::Result<common::curl::Response> get(const std::string& url, size_t max = 1 << 20,
                                             const std::string& ca = "") {
    common::curl::Request r;
    r.url = url;
    r.maxBytes = max;
    // Short, as the /slow case has to run into it before the test can go on. The default limit
    // above, 1 << 20, is the 1048576 in the error text for /endless.
    r.timeout = std::chrono::seconds(2);
    r.caFile = ca;
    return common::curl::get(r);
  }
  testsupport::TempDir dir;
};

TEST_F(FetchTest, ConditionalRequestsAnswerNotModifiedUntilTheListChanges) {
  writeFile(dir.file("drop.txt"), "192.0.2.0/24\n");
  Server server(dir.path);
  common::Result<common::curl::Response> first = get(server.url("/drop.txt"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->body, "192.0.2.0/24\n");
  ASSERT_FALSE(first->etag.empty());
  ASSERT_FALSE(first->lastModified.empty());
  common::curl::Request again;
  again.url = server.url("/drop.txt");
  // Both validators of the first answer go back to the server. The same request is sent again
  // after the file changed, so the full answer then shows that they no longer match.
  again.etag = first->etag;
  again.lastModified = first->lastModified;
  common::Result<common::curl::Response> same = common::curl::get(again);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_TRUE(same->notModified);
  writeFile(dir.file("drop.txt"), "198.51.100.0/24\n");
  common::Result<common::curl::Response> changed = common::curl::get(again);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_FALSE(changed->notModified);
  EXPECT_EQ(changed->body, "198.51.100.0/24\n");
  // A redirect is followed.
  common::Result<common::curl::Response> moved = get(server.url("/moved"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->body, "198.51.100.0/24\n");
}

TEST_F(FetchTest, FailuresComeBackAsShortTexts) {
  writeFile(dir.file("big.txt"), std::string(4096, '#'));
  Server server(dir.path);
  // Each case must fail with exactly this text. The big file has 4096 bytes against a limit of
  // 1000, /endless is stopped by the size limit alone, and nothing is expected to listen on port
  // 1.
  const struct {
    std::string url;
    size_t max;
    std::string error;
  } cases[] = {
      {server.url("/status/500"), 1 << 20, "HTTP status 500"},
      {server.url("/missing.txt"), 1 << 20, "HTTP status 404"},
      {server.url("/big.txt"), 1000, "larger than 1000 bytes"},
      {server.url("/endless"), 1 << 20, "larger than 1048576 bytes"},
      {server.url("/slow"), 1 << 20, "Timeout was reached"},
      {"ftp://127.0.0.1/x", 1 << 20, "not an http:// or https:// URL"},
      {"http://127.0.0.1:1/", 1 << 20, "Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    common::Result<common::curl::Response> r = get(c.url, c.max);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
}

// The test's own CA signs the server's certificate for localhost.
TEST_F(FetchTest, HttpsIsVerified) {
  const std::string ca = dir.file("ca.pem"), caKey = dir.file("ca.key");
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem"), csr = dir.file("csr");
  const auto ssl = [](const std::vector<std::string>& args) {
    testsupport::RunResult r = testsupport::run("/usr/bin/openssl", args);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  // Three steps that build on each other: the CA signs itself, the server makes its key and
  // request, then the CA signs the request. -nodes leaves the keys without a passphrase, which
  // neither openssl nor the server could ask for here.
  ssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca, "-days", "2",
       "-subj", "/CN=ulvo test CA"});
  ssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
       "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
  // openssl x509 does not copy extensions from a request by default, so the name is given again
  // when signing; without it the certificate would have no subjectAltName.
  writeFile(dir.file("ext"), "subjectAltName=DNS:localhost\n");
  ssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", cert,
       "-days", "2", "-extfile", dir.file("ext")});
  writeFile(dir.file("drop.txt"), "192.0.2.0/24\n");
  Server server(dir.path, cert, key);
  common::Result<common::curl::Response> ok = get(server.url("/drop.txt", true), 1 << 20, ca);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->body, "192.0.2.0/24\n");
  // Without the CA the certificate is nobody's.
  EXPECT_FALSE(get(server.url("/drop.txt", true)).ok());
}

// The daemon's refresh over HTTP: the copy is kept, a second refresh asks
// conditionally and changes nothing, a failing server keeps the list.
TEST_F(FetchTest, RefreshKeepsTheCopyAndAsksConditionally) {
  writeFile(dir.file("drop.txt"), "192.0.2.0/24\n2001:db8:5::/48\n");
  Server server(dir.path);
  // Atomic, like the clock, because the refresh thread calls replace and now while the test reads
  // and sets them.
  std::atomic<int> replaced{0};
  std::atomic<int64_t> clock{1000000};
  blocklist::Env env;
  env.replace = [&](const std::string&, bool, const std::vector<common::Network>&, bool) {
    ++replaced;
    return common::Status::success();
  };
  env.copyDir = dir.file("copies");
  env.now = [&] { return clock.load(); };
  blocklist::Lists lists(env);
  conf::BlockList l;
  l.Name = "drop";
  l.Source = server.url("/drop.txt");
  l.Refresh = 60;
  lists.apply({l});
  ASSERT_TRUE(lists.settled(std::chrono::seconds(20)));
  EXPECT_EQ(lists.status()[0].entries, 2u);
  // One call per address family: the IPv4 set with one network and the IPv6 set with the other.
  EXPECT_EQ(replaced, 2);
  EXPECT_EQ(readFile(dir.file("copies/drop.list")), "192.0.2.0/24\n2001:db8:5::/48\n");
  // Takes the total of refreshes and failures to wait for, counted from the start: the first load
  // made it 1, so the calls below ask for 2 and 3. Failures count too, or the 404 round would
  // never end.
  const auto refreshed = [&](int64_t count) {
    // One second past the refresh interval of 60. Nothing notices a clock moved by hand, hence the
    // wake() on each try.
    clock += 61;
    return testsupport::waitUntil([&] {
      lists.wake();
      const blocklist::Status s = lists.status()[0];
      return s.refreshes + s.failures >= count;
    });
  };
  ASSERT_TRUE(refreshed(2));
  EXPECT_EQ(replaced, 2);
  // The server's own log proves the conditional request: an unchanged list downloaded in full
  // would leave replaced at 2 as well.
  EXPECT_NE(readFile(dir.file("log")).find("/drop.txt 304"), std::string::npos);
  std::remove(dir.file("drop.txt").c_str());
  ASSERT_TRUE(refreshed(3));
  EXPECT_EQ(lists.status()[0].error, "HTTP status 404");
  EXPECT_EQ(lists.status()[0].entries, 2u);
  // The failed fetch reached status() but not the firewall; both sets stay as the first load made
  // them.
  EXPECT_EQ(replaced, 2);
}

}  // namespace
