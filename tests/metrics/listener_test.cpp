// The metrics listener over real TCP on loopback (a private network
// namespace, where every 127.0.0.0/8 address is the host's own): hostile
// clients that trickle their request a byte at a time, from several
// addresses or from one, never keep a scrape from being answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "metrics/http.h"
#include "support/ports.h"
#include "support/support.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::freePort;

constexpr const char* kBody = "ulvo_up 1\n";

// A free port on 127.0.0.1, as the kernel gives one.
// A connection to the listener from the loopback address from.
int connectFrom(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the listener answers one scrape from from: the whole reply, read
// until the listener closes (at most timeout, the bound of a fault).
std::string scrape(const std::string& from, int port,
                   std::chrono::seconds timeout = std::chrono::seconds(30)) {
  int fd = connectFrom(from, port);
  if (fd < 0) return "no connection";
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  const Clock::time_point end = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

// Clients that hold connections by sending their request one byte at a
// time, a byte per connection every pause, and connect again at once
// whenever the listener closes one: from each address of from, perAddress
// connections. Counts the connections the listener closed under them.
class Tricklers {
 public:
  Tricklers(std::vector<std::string> from, int perAddress, int port,
            std::chrono::milliseconds pause)
      : from_(std::move(from)), perAddress_(perAddress), port_(port), pause_(pause) {
    thread_ = std::thread([this] { run(); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
  }
  int closed() const { return closed_.load(); }
  // Every connection was tried once.
  bool started() const { return started_.load(); }

 private:
  struct Client {
    std::string from;
    int fd = -1;
    size_t sent = 0;
  };
  void run() {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nUser-Agent: trickle\r\n";
    std::vector<Client> clients;
    for (const std::string& from : from_)
      for (int i = 0; i < perAddress_; ++i) clients.push_back({from});
    while (!stop_) {
      for (Client& c : clients) {
        if (c.fd >= 0) {
          char byte = request[c.sent % request.size()];
          pollfd p{c.fd, POLLIN, 0};
          if (::poll(&p, 1, 0) > 0 || ::send(c.fd, &byte, 1, MSG_NOSIGNAL) != 1) {
            ::close(c.fd);
            c.fd = -1;
            ++closed_;
          } else {
            ++c.sent;
          }
        }
        if (c.fd < 0) {
          c.fd = connectFrom(c.from, port_);
          c.sent = 0;
        }
      }
      started_ = true;
      std::this_thread::sleep_for(pause_);
    }
    for (Client& c : clients)
      if (c.fd >= 0) ::close(c.fd);
  }
  std::vector<std::string> from_;
  int perAddress_, port_;
  std::chrono::milliseconds pause_;
  std::atomic<bool> stop_{false}, started_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    common::Result<metrics::ListenerHandle> started =
        metrics::startListener("127.0.0.1:" + std::to_string(port),
                               [] { return common::Result<std::string>(std::string(kBody)); });
    ASSERT_TRUE(started.ok()) << started.error();
    handle = std::move(started).value();
  }
  int port = 0;
  metrics::ListenerHandle handle;
};

bool answered(const std::string& reply) {
  return reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find(kBody) != std::string::npos;
}

TEST_F(ListenerTest, AScrapeIsAnswered) { EXPECT_TRUE(answered(scrape("127.0.0.1", port))); }

// An address at its limit (8) is refused at once, before it takes a slot;
// its connections held stay.
TEST_F(ListenerTest, TheNinthConnectionOfAnAddressIsRefusedAtOnce) {
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(connectFrom("127.0.0.7", port));
  const int ninth = connectFrom("127.0.0.7", port);
  ASSERT_GE(ninth, 0);
  pollfd p{ninth, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "closed by the listener";
  char byte;
  EXPECT_EQ(::recv(ninth, &byte, 1, 0), 0);
  ::close(ninth);
  EXPECT_TRUE(answered(scrape("127.0.0.1", port))) << "other addresses are served";
  for (int fd : held) {
    pollfd q{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&q, 1, 0), 0) << "still open";
    ::close(fd);
  }
}

// 32 connections, every slot, trickling one byte every 2 s from four
// addresses (8 each, the per-address limit) or all from one: the request
// deadline closes them, and a scrape from another address is answered,
// again and again while they go on.
TEST_F(ListenerTest, TricklingClientsCannotKeepEverySlot) {
  const std::vector<std::vector<std::string>> attacks{
      {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
      {"127.0.0.6"},
  };
  for (const std::vector<std::string>& from : attacks) {
    SCOPED_TRACE(from.front());
    Tricklers tricklers(from, 32 / static_cast<int>(from.size()), port,
                        std::chrono::milliseconds(2000));
    while (!tricklers.started()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(answered(scrape("127.0.0.1", port))) << i;
    EXPECT_TRUE(testsupport::waitUntil([&] { return tricklers.closed() > 0; }))
        << "trickling connections are closed";
  }
}

}  // namespace
