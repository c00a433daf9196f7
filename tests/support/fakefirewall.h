// A firewall in memory for the tests that are about its callers: it
// records every call in order and fails those it is told to.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "firewall/firewall.h"

namespace testsupport {

class FakeFirewall : public firewall::Firewall {
 public:
  firewall::Result block(const std::string& ip) override;
  firewall::Result unblock(const std::string& ip) override;
  firewall::Result blockMany(const std::vector<std::string>& ips) override;
  firewall::Result unblockMany(const std::vector<std::string>& ips) override;
  // Recorded as "blockPorts IP 22,80", "unblockPorts IP 22,80".
  firewall::Result blockPorts(const std::string& ip, const std::vector<uint16_t>& ports) override;
  firewall::Result unblockPorts(const std::string& ip, const std::vector<uint16_t>& ports) override;

  // Every call that holds ip fails with error: one bad address spoils a
  // whole batch, as one bad line does an iptables-restore run.
  void failAddress(const std::string& ip, const std::string& error = "exit status 1");
  // The call of this text ("block 192.0.2.1", "unblockMany a b") fails.
  void failCall(const std::string& call, const std::string& error = "exit status 1");
  // Every batch fails, as when the batch program is missing.
  void failBatches(const std::string& error = "exit status 1");
  void clear();  // no calls, no failures

  // The calls so far as texts: the method's name, then the addresses, each
  // after a blank ("blockMany 192.0.2.1 192.0.2.2"; "unblockMany" when empty).
  std::vector<std::string> calls() const;
  // The addresses of the calls that succeeded, in order.
  std::vector<std::string> applied() const;
  int batches() const;  // blockMany and unblockMany calls
  int singles() const;  // block and unblock calls

  // Runs with each call's text before the call is recorded or answered,
  // on the caller's thread: for a test to see what had happened by then.
  std::function<void(const std::string&)> onCall;

 private:
  firewall::Result record(const char* method, const std::vector<std::string>& ips, bool batch);

  mutable std::mutex mu_;
  std::vector<std::string> calls_, applied_;
  std::map<std::string, std::string> badAddresses_, badCalls_;
  std::string batchError_;
  int batches_ = 0, singles_ = 0;
};

}  // namespace testsupport
