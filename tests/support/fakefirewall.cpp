/*
 * Turns each firewall operation into a line of text and answers it from failures set beforehand.
 * The overrides differ only in the name, arguments and batch flag they pass to record, which logs
 * the call, looks for a matching error and notes the addresses on success. Failures stay in force
 * until clear, and one mutex guards all of this state, so a test can read it while another thread
 * makes calls.
 */
#include "support/fakefirewall.h"

#include "common/policy.h"

namespace testsupport {

firewall::Result FakeFirewall::block(const std::string& ip) { return record("block", {ip}, false); }

firewall::Result FakeFirewall::unblock(const std::string& ip) {
  return record("unblock", {ip}, false);
}

firewall::Result FakeFirewall::blockMany(const std::vector<std::string>& ips) {
  return record("blockMany", ips, true);
}

firewall::Result FakeFirewall::unblockMany(const std::vector<std::string>& ips) {
  return record("unblockMany", ips, true);
}

firewall::Result FakeFirewall::blockPorts(const std::string& ip,
                                          const std::vector<uint16_t>& ports) {
  // The temporary string behind c_str lives until record returns, and record copies it first.
  return record(("blockPorts " + ip).c_str(), {common::portsText(ports)}, false);
}

firewall::Result FakeFirewall::unblockPorts(const std::string& ip,
                                            const std::vector<uint16_t>& ports) {
  return record(("unblockPorts " + ip).c_str(), {common::portsText(ports)}, false);
}

firewall::Result FakeFirewall::record(const char* method, const std::vector<std::string>& ips,
                                      bool batch) {
  std::string text = method;
  for (const std::string& ip : ips) text += " " + ip;
  // Runs before the lock is taken, so the hook may itself call calls() or applied() without
  // deadlock.
  if (onCall) onCall(text);
  std::lock_guard<std::mutex> hold(mu_);
  calls_.push_back(text);
  ++(batch ? batches_ : singles_);
  std::string error;
  // The first error found wins: exact call text, then batch error, then addresses in argument
  // order. An empty error text counts as no failure.
  if (auto it = badCalls_.find(text); it != badCalls_.end()) error = it->second;
  if (error.empty() && batch) error = batchError_;
  for (const std::string& ip : ips)
    if (auto it = badAddresses_.find(ip); error.empty() && it != badAddresses_.end())
      error = it->second;
  if (!error.empty()) return firewall::Result::failure(error);
  // Successful unblocks are appended too and nothing is removed, so blocking and then unblocking
  // one address lists it twice.
  applied_.insert(applied_.end(), ips.begin(), ips.end());
  return firewall::Result::success();
}

void FakeFirewall::failAddress(const std::string& ip, const std::string& error) {
  std::lock_guard<std::mutex> hold(mu_);
  badAddresses_[ip] = error;
}

void FakeFirewall::failCall(const std::string& call, const std::string& error) {
  std::lock_guard<std::mutex> hold(mu_);
  badCalls_[call] = error;
}

void FakeFirewall::failBatches(const std::string& error) {
  std::lock_guard<std::mutex> hold(mu_);
  batchError_ = error;
}

// Leaves onCall in place.
void FakeFirewall::clear() {
  std::lock_guard<std::mutex> hold(mu_);
  calls_.clear();
  applied_.clear();
  badAddresses_.clear();
  badCalls_.clear();
  batchError_.clear();
  batches_ = singles_ = 0;
}

std::vector<std::string> FakeFirewall::calls() const {
  std::lock_guard<std::mutex> hold(mu_);
  return calls_;
}

std::vector<std::string> FakeFirewall::applied() const {
  std::lock_guard<std::mutex> hold(mu_);
  return applied_;
}

int FakeFirewall::batches() const {
  std::lock_guard<std::mutex> hold(mu_);
  return batches_;
}

int FakeFirewall::singles() const {
  std::lock_guard<std::mutex> hold(mu_);
  return singles_;
}

}  // namespace testsupport
