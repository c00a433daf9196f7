#include "firewall/cleanup.h"

#include <malloc.h>
#include <unistd.h>

#include "firewall/command.h"
#include "firewall/iptables.h"
#include "firewall/nftables.h"
#include "firewall/nftlib.h"

namespace firewall {

namespace {

constexpr const char* kJumpParents[] = {"INPUT", "DOCKER-USER"};
// Jumps are deleted one per command; a runner that never fails must not
// keep the loop going.
constexpr int kMaxJumps = 100;

}  // namespace

Result runProgram(const std::string& program, const std::vector<std::string>& args) {
  return runCommand(program, args);
}

Removal removeNftablesTable() {
  Removal removal{std::string("table inet ") + kNftTable};
  // Loaded for this alone in iptables mode, and unloaded again after it.
  if (common::Status loaded = nftlib::acquire(); !loaded.ok()) {
    removal.result = loaded;
    return removal;
  }
  nft_ctx* ctx = nftlib::api().nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) {
    nftlib::release();
    removal.result = Result::failure("nftables: cannot create a context");
    return removal;
  }
  nftlib::api().nft_ctx_buffer_output(ctx);
  nftlib::api().nft_ctx_buffer_error(ctx);
  // The table is deleted without listing anything first: a listing makes
  // libnftables load the whole ruleset (or the table's elements), and a
  // large iptables-nft chain of another tool would then cost the daemon
  // hundreds of megabytes. A missing table is the usual case, not an error.
  Result deleted = runNft(ctx, "delete " + removal.what, false);
  if (deleted.ok()) {
    removal.existed = true;
  } else if (deleted.error().find("No such file or directory") == std::string::npos) {
    removal.result = deleted;
  }
  nftlib::api().nft_ctx_free(ctx);
  nftlib::release();
  malloc_trim(0);  // what libnftables allocated goes back to the system
  return removal;
}

std::optional<Removal> removeListSets(const std::string& ipset) {
  if (access(ipset.c_str(), X_OK) != 0) return std::nullopt;
  std::string names;
  if (!runCommand(ipset, {"list", "-n"}, {}, kCommandTimeout, &names).ok()) return std::nullopt;
  Removal removal{"ipset sets ulvo_*"};
  for (size_t at = 0; at < names.size();) {
    size_t end = names.find('\n', at);
    if (end == std::string::npos) end = names.size();
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    if (!name.starts_with("ulvo_")) continue;
    removal.existed = true;
    if (Result r = runCommand(ipset, {"destroy", name}, {}); !r.ok() && removal.result.ok())
      removal.result = Result::failure("destroy " + name + ": " + r.error());
  }
  if (!removal.existed) return std::nullopt;
  return removal;
}

std::vector<Removal> removeIptablesChain(const CommandRunner& run,
                                         const std::vector<std::string>& programs) {
  std::vector<Removal> removals;
  for (const std::string& program : programs) {
    if (access(program.c_str(), X_OK) != 0) continue;
    Removal& removal = removals.emplace_back(Removal{program + " chain " + kChain});
    if (!run(program, {"-S", kChain}).ok()) continue;  // no such chain
    removal.existed = true;
    for (const char* parent : kJumpParents)
      for (int i = 0; i < kMaxJumps && run(program, {"-D", parent, "-j", kChain}).ok(); ++i) {
      }
    for (const char* step : {"-F", "-X"}) {
      if (Result r = run(program, {step, kChain}); !r.ok()) {
        removal.result = Result::failure(std::string(step) + " " + kChain + ": " + r.error());
        break;
      }
    }
  }
  return removals;
}

}  // namespace firewall
