// A real nats-server on loopback and fleet hosts around it, for the
// tests of the fleet (each runs in its own network namespace).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet/fleet.h"
#include "support/ports.h"
#include "support/support.h"

namespace fleettest {

using fleet::Fleet;
using fleet::FleetSettings;
using fleet::Kind;
using fleet::Offence;
using testsupport::TempDir;

// Polls every 10 ms and returns as soon as the condition holds. The condition is tested before the
// clock, so it is evaluated at least once even with a limit of 0. The steady clock keeps the limit
// independent of changes to the system time.
inline bool waitFor(const std::function<bool()>& ready, int ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

using testsupport::accepts;
using testsupport::freePort;
using testsupport::writePrivate;

inline std::string natsServerPath() {
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"})
    if (access(p, X_OK) == 0) return p;
  return "nats-server";
}

// nats-server with JetStream on 127.0.0.1, its store in dir; killed with
// SIGKILL by stop() and at the end.
struct NatsServer {
  // Only a reference: the directory must outlive the server. Tests fill this field and the next by
  // position.
  const TempDir& dir;
  std::vector<std::string> extra;  // e.g. {"--auth", "TOKEN"}
  // Chosen once for each object, so the server returns on the same port after stop() and start()
  // and the url the hosts hold stays valid.
  int port = freePort();
  // -1 means not running. stop() must not pass it on, because kill() with -1 signals every process
  // it may reach.
  pid_t pid = -1;

  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port); }

  void start() {
    std::vector<std::string> args = {"-js",       "-sd", dir.file("store"),   "-a",
                                     "127.0.0.1", "-p",  std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    pid = fork();
    if (pid == 0) {
      // Opened for appending, so a restart keeps the output of the run before.
      int log = open(dir.file("nats-server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log, 1);
      dup2(log, 2);
      testsupport::execProgram(natsServerPath(), args);
    }
    // Returns only when the port accepts connections, so callers can connect right away.
    ASSERT_TRUE(waitFor([&] { return accepts(port); })) << "nats-server did not start";
  }

  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Reaps the child, so the process is really gone before its store is deleted or a new server
    // takes the port.
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  ~NatsServer() { stop(); }
};

// What a Fleet delivered, and whether it takes more.
struct Inbox {
  // Guards got, which the delivery callback fills while the test reads it; accept and refused are
  // atomic and need no lock.
  std::mutex mu;
  std::vector<Offence> got;
  std::atomic<bool> accept{true};
  std::atomic<int> refused{0};

  // The callback keeps a pointer to this inbox, which must outlive its use. Returning false leaves
  // the offence with the Fleet, to be offered again.
  Fleet::Deliver deliver() {
    return [this](const Offence& o, std::chrono::steady_clock::time_point) {
      if (!accept) {
        ++refused;
        return false;
      }
      std::lock_guard<std::mutex> hold(mu);
      got.push_back(o);
      return true;
    };
  }
  Offence at(size_t i) {
    std::lock_guard<std::mutex> hold(mu);
    return got.at(i);
  }
  size_t size() {
    std::lock_guard<std::mutex> hold(mu);
    return got.size();
  }
  std::vector<std::string> addresses() {
    std::lock_guard<std::mutex> hold(mu);
    std::vector<std::string> out;
    for (const Offence& o : got) out.push_back(o.address);
    return out;
  }
};

// One host of the fleet: its settings, log file, inbox and Fleet.
struct Host {
  FleetSettings settings;
  std::string logfile;
  std::unique_ptr<logging::Logger> logger = std::make_unique<logging::Logger>();
  Inbox inbox;
  // Last on purpose: it is destroyed first, while the logger and inbox it uses still exist.
  Fleet fleet;

  Host(const TempDir& dir, const std::string& node, const std::string& url) {
    settings.enable = true;
    settings.node = node;
    settings.url = url;
    // Counts across tests in the process, so two hosts with the same node name write separate
    // logs.
    static int hosts = 0;
    logfile = dir.file(node + "-" + std::to_string(++hosts) + ".log");
    logging::openLog(*logger, logfile, 5);
  }
  std::string start() { return fleet.start(settings, *logger, inbox.deliver()).error(); }
  void publish(const std::string& address, const std::string& rule = "Telnet honeypot") {
    // An empty node and a time of 0 are left for Fleet to fill in.
    fleet.publish({Kind::block, address, rule, "", 0, 1});
  }
  // Log lines without their stamps that start with prefix.
  std::vector<std::string> lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : testsupport::unstampLines(testsupport::readFile(logfile)))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Read from the log, so it stays true after a later loss of the connection.
  bool joined() { return !lines("INFO |Fleet joined stream").empty(); }
};

// Raw messages on a subject of the stream, as anyone allowed to publish
// could send.
inline void publishRaw(const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body = "", const std::string& subject = "ulvo.offences") {
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, url.c_str()), NATS_OK);
  natsMsg* msg = nullptr;
  ASSERT_EQ(
      natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size())),
      NATS_OK);
  // Adding keeps earlier values of the same name, which the message with a repeated header depends
  // on.
  for (const auto& [key, value] : headers)
    ASSERT_EQ(natsMsgHeader_Add(msg, key.c_str(), value.c_str()), NATS_OK);
  EXPECT_EQ(natsConnection_PublishMsg(nc, msg), NATS_OK);
  // Waits for the server's answer before the connection closes, which keeps messages of successive
  // calls in order.
  EXPECT_EQ(natsConnection_Flush(nc), NATS_OK);
  natsMsg_Destroy(msg);
  natsConnection_Destroy(nc);
}

}  // namespace fleettest
