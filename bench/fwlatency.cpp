// Line written -> address in the firewall, read in-process rather than by
// spawning nft or iptables for every look: for each of N offenders it
// appends two failed lines to the log, then the third that reaches
// timesmax, and waits until the firewall holds the address (nftables: the
// set ulvo4, iptables: the chain ULVO). Prints each latency in
// microseconds. Run by bench/linetime.sh inside the daemon's network
// namespace, after its probe was blocked.
//
// The offenders come back to back: each line as soon as the last address
// was seen, while the daemon may still be busy after that block (the
// iptables program's exit, the reply). $ULVO_BENCH_GAP_MS puts a pause
// before each; on this virtual machine the figures then grow, each thread
// woken from idle on the way.
//
// Two ways to look:
// - notice (the default): the kernel's own notice of each nf_tables change
//   (the netlink group every committed transaction is announced on, as nft
//   monitor hears it), searched for the address; the time is that of the
//   commit, whatever the size of the ruleset.
// - list: a listing through libnftables, searched for the address as a
//   word, again and again. A listing of 1,000 iptables rules costs some
//   6 ms and a set of 1,000 elements some 1.6 ms on this machine, so the
//   figure is the daemon's time plus up to one listing.
//
//   fwlatency nftables|iptables LOGFILE N [notice|list]
//
// The reference, without the daemon: the same block made N times by this
// process, as the firewall helper makes it (nftables: the element added
// in JSON through libnftables; iptables: /sbin/iptables -A ULVO -s IP -j
// REJECT spawned), from the start of the step to the kernel's notice; run
// in a namespace with the set or chain made empty, which then grows as the
// daemon's does.
//
//   fwlatency reference nftables|iptables N
#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

class Look {
 public:
  virtual ~Look() = default;
  // Whether the firewall holds ip, waiting at most until deadline.
  virtual bool waitFor(const std::string& ip, Clock::time_point deadline) = 0;
};

// A listing through libnftables: the set ulvo4 of nftables mode, or the
// chain ULVO that iptables (its nf_tables flavour, Debian's) keeps in
// table ip filter.
class ListLook : public Look {
 public:
  explicit ListLook(const char* command) : command_(command), ctx_(nft_ctx_new(NFT_CTX_DEFAULT)) {
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
  ~ListLook() override { nft_ctx_free(ctx_); }
  bool waitFor(const std::string& ip, Clock::time_point deadline) override {
    while (!has(ip)) {
      if (Clock::now() > deadline) return false;
      // Room for the daemon's own transaction between two listings.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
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

  const char* command_;
  nft_ctx* ctx_;
};

// The address as a 4-byte value anywhere among a message's nested
// NFTA_DATA_VALUE attributes: the compared source of a new rule, or the
// key of a new set element.
struct Search {
  std::array<unsigned char, 4> want;
  bool found = false;
};

int walk(const nlattr* attr, void* data) {
  auto* s = static_cast<Search*>(data);
  const uint16_t len = mnl_attr_get_payload_len(attr);
  const auto* payload = static_cast<const unsigned char*>(mnl_attr_get_payload(attr));
  if (mnl_attr_get_type(attr) == NFTA_DATA_VALUE && len == 4 &&
      std::memcmp(payload, s->want.data(), 4) == 0)
    s->found = true;
  // Every attribute long enough to be nested is tried as such; one that
  // is not fails to parse and is left alone.
  if (!s->found && len >= MNL_ATTR_HDRLEN) (void)mnl_attr_parse_nested(attr, walk, data);
  return s->found ? MNL_CB_STOP : MNL_CB_OK;
}

// The message's own attributes: the chain ULVO or the set ulvo4 named
// (else the search ends), and what the rest holds.
int top(const nlattr* attr, void* data) {
  const uint16_t type = mnl_attr_get_type(attr);
  if (type == NFTA_RULE_CHAIN || type == NFTA_SET_ELEM_LIST_SET) {
    const char* name = mnl_attr_get_str(attr);
    return std::strcmp(name, "ULVO") == 0 || std::strcmp(name, "ulvo4") == 0 ? MNL_CB_OK
                                                                             : MNL_CB_STOP;
  }
  if (type == NFTA_RULE_EXPRESSIONS || type == NFTA_SET_ELEM_LIST_ELEMENTS) return walk(attr, data);
  return MNL_CB_OK;
}

// The kernel's notices of nf_tables changes: new rules of table filter
// chain ULVO (iptables), new elements of set ulvo4 (nftables).
class NoticeLook : public Look {
 public:
  explicit NoticeLook(bool nftables) : nftables_(nftables) {
    sock_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!sock_ || mnl_socket_bind(sock_, 1 << (NFNLGRP_NFTABLES - 1), MNL_SOCKET_AUTOPID) < 0) {
      std::perror("fwlatency: netlink");
      std::exit(1);
    }
    const int size = 8 << 20;
    (void)setsockopt(mnl_socket_get_fd(sock_), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~NoticeLook() override { mnl_socket_close(sock_); }
  bool waitFor(const std::string& ip, Clock::time_point deadline) override {
    Search s;
    if (inet_pton(AF_INET, ip.c_str(), s.want.data()) != 1) return false;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 16);
    while (!s.found) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{mnl_socket_get_fd(sock_), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = mnl_socket_recvfrom(sock_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == ENOBUFS) std::fprintf(stderr, "fwlatency: notices lost\n");
        continue;
      }
      int len = static_cast<int>(n);
      for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nlh, len);
           nlh = mnl_nlmsg_next(nlh, &len))
        if (wanted(nlh)) (void)mnl_attr_parse(nlh, sizeof(nfgenmsg), top, &s);
    }
    return true;
  }

 private:
  bool wanted(const nlmsghdr* nlh) const {
    const int type = NFNL_MSG_TYPE(nlh->nlmsg_type);
    return NFNL_SUBSYS_ID(nlh->nlmsg_type) == NFNL_SUBSYS_NFTABLES &&
           type == (nftables_ ? NFT_MSG_NEWSETELEM : NFT_MSG_NEWRULE);
  }

  bool nftables_;
  mnl_socket* sock_ = nullptr;
};

void append(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::perror("write");
    std::exit(1);
  }
}

int run(Look& look, int log, int n) {
  // A pause before each offender, if asked for.
  const char* gapText = std::getenv("ULVO_BENCH_GAP_MS");
  const auto gap = std::chrono::milliseconds(gapText ? std::atoi(gapText) : 0);
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_for(gap);
    const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const std::string line = "Failed password for root from " + ip + " port 22 ssh2\n";
    append(log, line + line);
    const Clock::time_point t0 = Clock::now();
    append(log, line);
    if (!look.waitFor(ip, t0 + std::chrono::seconds(30))) {
      std::fprintf(stderr, "fwlatency: %s never blocked\n", ip.c_str());
      return 1;
    }
    std::printf(
        "%lld\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()));
  }
  return 0;
}

// One block as the firewall helper makes it.
bool blockAlone(bool nftables, nft_ctx* ctx, const std::string& ip, pid_t* child) {
  if (nftables) {
    const std::string json =
        "{\"nftables\":[{\"add\":{\"element\":{\"family\":\"inet\",\"table\":\"ulvo\","
        "\"name\":\"ulvo4\",\"elem\":[\"" +
        ip + "\"]}}}]}";
    return nft_run_cmd_from_buffer(ctx, json.c_str()) == 0;
  }
  std::vector<std::string> args{"/sbin/iptables", "-A", "ULVO", "-s", ip, "-j", "REJECT"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

int reference(bool nftables, int n) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  nft_ctx_output_set_flags(ctx, NFT_CTX_OUTPUT_JSON);
  NoticeLook look(nftables);
  for (int i = 0; i < n; ++i) {
    const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    const Clock::time_point t0 = Clock::now();
    pid_t child = -1;
    if (!blockAlone(nftables, ctx, ip, &child) ||
        !look.waitFor(ip, t0 + std::chrono::seconds(30))) {
      std::fprintf(stderr, "fwlatency: %s never blocked\n", ip.c_str());
      return 1;
    }
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    std::printf("%lld\n", static_cast<long long>(us));
  }
  nft_ctx_free(ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "reference") == 0)
    return reference(std::strcmp(argv[2], "nftables") == 0, std::atoi(argv[3]));
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: fwlatency nftables|iptables LOGFILE N [notice|list]\n");
    return 2;
  }
  const int log = ::open(argv[2], O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log < 0) {
    std::perror(argv[2]);
    return 1;
  }
  const int n = std::atoi(argv[3]);
  const bool nftables = std::strcmp(argv[1], "nftables") == 0;
  if (argc == 5 && std::strcmp(argv[4], "list") == 0) {
    ListLook look(nftables ? "list set inet ulvo ulvo4" : "list chain ip filter ULVO");
    return run(look, log, n);
  }
  NoticeLook look(nftables);
  return run(look, log, n);
}
