// Line written -> address in the firewall, read in-process rather than by
// spawning nft or iptables for every look: for each of N offenders it
// appends two failed lines to the log, then the third that reaches
// timesmax, and looks at the firewall until the address is there (nftables:
// the set ulvo4, iptables: the chain ULVO, both listed through
// libnftables in this process). Prints
// each latency in microseconds. Run by bench/linetime.sh inside the
// daemon's network namespace, after its probe was blocked.
//
//   fwlatency nftables|iptables LOGFILE N
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A listing through libnftables, searched for the address as a word: the
// set ulvo4 of nftables mode, or the chain ULVO that iptables (its
// nf_tables flavour, Debian's) keeps in table ip filter.
class Look {
 public:
  explicit Look(const char* command) : command_(command), ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
  ~Look() { nft_ctx_free(ctx_); }
  bool has(const std::string& ip) {
    if (nft_run_cmd_from_buffer(ctx_, command_) != 0) return false;
    const std::string out = nft_ctx_get_output_buffer(ctx_);
    for (size_t at = out.find(ip); at != std::string::npos; at = out.find(ip, at + 1)) {
      const char before = at > 0 ? out[at - 1] : ' ';
      const char after = at + ip.size() < out.size() ? out[at + ip.size()] : ' ';
      if ((before == ' ' || before == '{') && (after == ',' || after == ' ' || after == '\n'))
        return true;
    }
    return false;
  }

 private:
  const char* command_;
  nft_ctx* ctx_;
};

void append(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror("write");
    std::exit(1);
  }
}

int run(Look& look, int log, int n) {
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < n; ++i) {
    const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const std::string line = "Failed password for root from " + ip + " port 22 ssh2\n";
    append(log, line + line);
    const Clock::time_point t0 = Clock::now();
    append(log, line);
    while (!look.has(ip)) {
      if (Clock::now() - t0 > std::chrono::seconds(30)) {
        std::fprintf(stderr, "fwlatency: %s never blocked\n", ip.c_str());
        return 1;
      }
      // Room for the daemon's own transaction between two listings.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::printf(
        "%lld\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fwlatency nftables|iptables LOGFILE N\n");
    return 2;
  }
  const int log = ::open(argv[2], O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log < 0) {
    std::perror(argv[2]);
    return 1;
  }
  const int n = std::atoi(argv[3]);
  Look look(std::strcmp(argv[1], "nftables") == 0 ? "list set inet ulvo ulvo4"
                                                  : "list chain ip filter ULVO");
  return run(look, log, n);
}
