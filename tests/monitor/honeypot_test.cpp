/*
 * Tests the honeypot listener with real TCP connections over loopback, checking the report queued
 * for each peer, the log line written and when the peer's socket is closed. A fixture runs the
 * listener on its own thread, while the test thread plays the client and takes reports from the
 * shared queue. As the two run side by side, the tests poll the queue and the log file instead of
 * assuming a step has finished. The last tests call the listening functions directly, for the
 * address chosen and the exact error texts.
 */
#include "monitor/honeypot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "support/support.h"

namespace {

using testsupport::TempDir;

// Calls ready about every 10 ms, and at least once even when ms is 0. The predicate may therefore
// run many times, so one with side effects, as in connectTo, must clean up after a failed try.
bool waitFor(const std::function<bool()>& ready, int ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Reads the whole log afresh on each call, so it can be polled while the honeypot's thread is
// still writing. Lines must match in full once their time stamp is off: a line ending in port 2222
// is not taken for one ending in 22220.
bool hasLine(const std::string& logfile, const std::string& line) {
  for (const auto& l : testsupport::unstampLines(testsupport::readFile(logfile)))
    if (l == line) return true;
  return false;
}

// A honeypot thread over a queue and a log of its own, stopped at the end
// of the test as the daemon stops its detectors.
struct Honeypot {
  Honeypot(const TempDir& dir, const std::string& bind, size_t capacity = 100)
      : queue(std::make_unique<common::ReportQueue>(capacity)), logfile(dir.file("ulvo.log")) {
    logging::openLog(logger, logfile, 5);
    rule = conf::HoneypotRule{"trap", bind, true};
    common::Result<int> listener = monitor::launchHoneypot(rule, logger);
    // ASSERT_TRUE cannot be used in a constructor, as it returns a value, hence the check and the
    // plain return. The thread is then never started.
    EXPECT_TRUE(listener.ok()) << listener.error();
    if (!listener.ok()) return;
    thread = std::thread([this, fd = listener.value()] {
      EXPECT_EQ(monitor::serveListener(rule, fd, *queue, logger, stop), "");
    });
  }
  ~Honeypot() {
    // The request must come before the join, which waits for serveListener to return. The log is
    // closed last because the thread writes to it until then; descriptors 0 to 2 are left open.
    stop.request();
    if (thread.joinable()) thread.join();
    if (logger.fd > 2) close(logger.fd);
  }
  std::unique_ptr<common::ReportQueue> queue;
  std::string logfile;
  logging::Logger logger;
  conf::HoneypotRule rule;
  common::Stop stop;
  // Works on the members above through this, so it has to be joined before they are destroyed.
  std::thread thread;
};

// Connects from a loopback address of the family, retrying until the
// honeypot listens; gives the socket and its own port.
int connectTo(int family, int port, int* localPort) {
  int fd = -1;
  waitFor([&] {
    // Each try gets a new socket, since one whose connect failed cannot be relied on for another.
    // After the last failed try fd is -1, which is what the callers check for.
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa{};
    socklen_t len;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(sa);
      in.sin_family = AF_INET;
      in.sin_port = htons(port);
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      in6.sin6_addr = in6addr_loopback;
      len = sizeof in6;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return true;
    close(fd);
    fd = -1;
    return false;
  });
  // Zeroed so that a failed getsockname leaves family and port at 0 instead of garbage.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  *localPort = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                                : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
  return fd;
}

// True when the peer closed: readable with end of file or a reset, and not one byte came.
bool closedWithoutData(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // No event within ms gives false, so false means either that the connection is still open or
  // that data came.
  if (poll(&p, 1, ms) != 1) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, 0);
  // Closing a socket that still holds unread data, as after "hello\n", makes the kernel send a
  // reset instead of a normal end, so both count as closed.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct FamilyCase {
  const char* bind;  // %d is the port
  int clientFamily;
  const char* expectedIP;
};

TEST(Honeypot, LogsQueuesAndClosesEveryConnectionUnread) {
  const FamilyCase cases[] = {
      {"127.0.0.1:%d", AF_INET, "127.0.0.1"},
      {":%d", AF_INET, "127.0.0.1"},  // dual-stack: IPv4-mapped peer comes out dotted
      {":%d", AF_INET6, "::1"},
      {"[::1]:%d", AF_INET6, "::1"},
  };
  int port = 22220;
  for (const auto& c : cases) {
    // A port for each case, 22221 to 22224, keeps a listener from meeting what an earlier case
    // left on its port.
    ++port;
    char bind[64];
    // The case's bind text is the format: the last one becomes "[::1]:22224".
    snprintf(bind, sizeof bind, c.bind, port);
    SCOPED_TRACE(bind + std::string(c.clientFamily == AF_INET ? " from IPv4" : " from IPv6"));
    TempDir dir;
    Honeypot h(dir, bind);

    // Two connections from the same peer: one sends data, one sends nothing.
    for (bool sendData : {true, false}) {
      int localPort = 0;
      int fd = connectTo(c.clientFamily, port, &localPort);
      ASSERT_GE(fd, 0);
      if (sendData) {
        ASSERT_EQ(send(fd, "hello\n", 6, 0), 6);
      }
      EXPECT_TRUE(closedWithoutData(fd, 5000));
      close(fd);
      // The report is taken in each round, so a size of 1 in the second round can only be the
      // second connection's.
      ASSERT_TRUE(waitFor([&] { return h.queue->size() == 1; }));
      common::Report msg = h.queue->take();
      EXPECT_EQ(msg.ip, c.expectedIP);
      EXPECT_EQ(msg.rule, "trap");
      EXPECT_EQ(msg.origin, common::Origin::honeypot);
      // The client's own port ties the line to this very connection; the address alone would also
      // match the other round's line.
      EXPECT_TRUE(hasLine(h.logfile, std::string("INFO |\"trap\" Connection from IP ") +
                                         c.expectedIP + " Port " + std::to_string(localPort)))
          << testsupport::readFile(h.logfile);
    }
    EXPECT_TRUE(hasLine(h.logfile, std::string("INFO |Launch honeypot \"trap\" bind to") + bind));
  }
}

TEST(Honeypot, FullQueueKeepsConnectionOpenUntilThereIsRoom) {
  TempDir dir;
  Honeypot h(dir, "127.0.0.1:22230", 1);
  // Fills the only slot, so the honeypot's own report has to wait.
  h.queue->put({"192.0.2.1", "\"other\""});

  int localPort = 0;
  int fd = connectTo(AF_INET, 22230, &localPort);
  ASSERT_GE(fd, 0);
  // The connection is logged before its report is queued, so this line shows that the honeypot has
  // accepted the peer and reached the full queue.
  ASSERT_TRUE(waitFor([&] {
    return hasLine(h.logfile,
                   "INFO |\"trap\" Connection from IP 127.0.0.1 Port " + std::to_string(localPort));
  }));
  EXPECT_FALSE(closedWithoutData(fd, 300)) << "closed before the peer was queued";

  // Taking the first report frees the slot; only then can the peer's report go in and its
  // connection be closed.
  EXPECT_EQ(h.queue->take().ip, "192.0.2.1");
  EXPECT_TRUE(closedWithoutData(fd, 5000));
  close(fd);
  common::Report msg = h.queue->take();
  EXPECT_EQ(msg.ip, "127.0.0.1");
  EXPECT_EQ(msg.rule, "trap");
}

TEST(Honeypot, PeerThatClosesAtOnceIsStillQueuedOnce) {
  TempDir dir;
  Honeypot h(dir, "127.0.0.1:22235");
  for (bool reset : {false, true}) {
    int localPort = 0;
    int fd = connectTo(AF_INET, 22235, &localPort);
    ASSERT_GE(fd, 0);
    if (reset) {  // an abortive close: the peer sends a reset
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(fd);
    ASSERT_TRUE(waitFor([&] { return h.queue->size() == 1; })) << "reset " << reset;
    EXPECT_EQ(h.queue->take().ip, "127.0.0.1");
    EXPECT_TRUE(hasLine(h.logfile, "INFO |\"trap\" Connection from IP 127.0.0.1 Port " +
                                       std::to_string(localPort)));
  }
  // Leaves time for a second report of the same connection to arrive. Both rounds emptied the
  // queue, so any duplicate would show here.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(h.queue->size(), 0u);
}

// A name listed with ::1 before 127.0.0.1 (as many hosts files list
// localhost) still listens where IPv4 offenders can reach it.
TEST(HoneypotDeathTest, NamedHostListensOnItsIPv4Address) {
  TempDir dir;
  const std::string hosts = dir.file("hosts");
  testsupport::writeFile(hosts, "::1 dualhost\n127.0.0.1 dualhost\n");
  auto child = [&] {
    // A mount namespace of its own, made private all the way down, keeps the bind mount over
    // /etc/hosts from reaching the rest of the system. This needs the right to mount; without it
    // the child exits with 3 and the test fails.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      _exit(3);
    common::Result<int> l = monitor::listenTCP("dualhost:22245");
    if (!l.ok()) _exit(4);
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    getsockname(l.value(), reinterpret_cast<sockaddr*>(&sa), &len);
    // The exit code tells the outcomes apart: 0 for IPv4, 3 for failed mounts, 4 for no listener,
    // 5 for another family.
    _exit(sa.ss_family == AF_INET ? 0 : 5);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(Honeypot, AddressInUseEndsTheThreadWithItsFatalText) {
  // Holds the port for the whole test, so that serveHoneypot's bind fails and it returns its text
  // at once on this thread.
  common::Result<int> taken = monitor::listenTCP("127.0.0.1:22240");
  ASSERT_TRUE(taken.ok()) << taken.error();
  logging::Logger logger;
  logger.loglevel = 0;
  common::ReportQueue q;
  EXPECT_EQ(
      monitor::serveHoneypot({"ssh", "127.0.0.1:22240", true}, q, logger),
      "\"ssh\" Failed start honeypot.listen tcp 127.0.0.1:22240: bind: address already in use");
  close(taken.value());
}

TEST(Honeypot, ListenErrorsCarryTheReason) {
  struct Case {
    std::string bind, error;  // error: the whole text, or its start when it ends in "..."
  };
  const Case cases[] = {
      {"2222", "listen tcp 2222: address 2222: missing port in address"},
      {"::1:2222", "listen tcp ::1:2222: address ::1:2222: too many colons in address"},
      {"[::1]2222", "listen tcp [::1]2222: address [::1]2222: missing port in address"},
      {"192.0.2.1:2222", "listen tcp 192.0.2.1:2222: bind: cannot assign requested address"},
      {"nohost.invalid:2222", "listen tcp nohost.invalid:2222: lookup nohost.invalid: ..."},
  };
  for (const auto& c : cases) {
    common::Result<int> l = monitor::listenTCP(c.bind);
    EXPECT_FALSE(l.ok()) << c.bind;
    if (l.ok()) close(l.value());
    if (!c.error.ends_with("...")) {
      EXPECT_EQ(l.error(), c.error);
      continue;
    }
    // The reason for a failed lookup comes from the system's resolver and may differ, so only the
    // text before the dots is compared, and something must follow it.
    std::string head = c.error.substr(0, c.error.size() - 3);
    EXPECT_TRUE(l.error().starts_with(head) && l.error().size() > head.size()) << l.error();
  }
}

}  // namespace
