#include "firewall/cleanup.h"

#include <nftables/libnftables.h>
#include <unistd.h>

#include "firewall/nftables.h"

namespace firewall {

namespace {

constexpr const char* kIptablesChain = "ULVO";
constexpr const char* kJumpParents[] = {"INPUT", "DOCKER-USER"};
// Jumps are deleted one per command; a runner that never fails must not
// keep the loop going.
constexpr int kMaxJumps = 100;

}  // namespace

Removal removeNftablesTable() {
  Removal removal{std::string("table inet ") + kNftTable};
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!ctx) {
    removal.result = Result::failure("nftables: cannot create a context");
    return removal;
  }
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  // Listing the tables names them without their sets' elements.
  std::string tables;
  Result listed = runNft(ctx, "list tables inet", false, &tables);
  if (!listed.ok()) {
    removal.result = listed;
  } else {
    removal.existed = ("\n" + tables).find("\n" + removal.what + "\n") != std::string::npos;
    if (removal.existed) removal.result = runNft(ctx, "delete " + removal.what, false);
  }
  nft_ctx_free(ctx);
  return removal;
}

std::vector<Removal> removeIptablesChain(const CommandRunner& run,
                                         const std::vector<std::string>& programs) {
  std::vector<Removal> removals;
  for (const std::string& program : programs) {
    if (access(program.c_str(), X_OK) != 0) continue;
    Removal& removal = removals.emplace_back(Removal{program + " chain " + kIptablesChain});
    if (run(program, {"-S", kIptablesChain})) continue;  // no such chain
    removal.existed = true;
    for (const char* parent : kJumpParents)
      for (int i = 0; i < kMaxJumps && !run(program, {"-D", parent, "-j", kIptablesChain}); ++i) {
      }
    for (const char* step : {"-F", "-X"}) {
      if (std::optional<std::string> err = run(program, {step, kIptablesChain})) {
        removal.result = Result::failure(std::string(step) + " " + kIptablesChain + ": " + *err);
        break;
      }
    }
  }
  return removals;
}

}  // namespace firewall
