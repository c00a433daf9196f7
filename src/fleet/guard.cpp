/*
 * Judges each received offence and counts the outcome in a row per node. admit() holds the lock
 * while it finds the row, lets check() run its tests in a fixed order and counts the first that
 * fails; the row also carries the replay window and the minute count those tests change. Signature
 * and time come before the stamp may touch the window, so a message failing them cannot push out a
 * genuine number.
 */
#include "fleet/guard.h"

namespace fleet {

namespace {

constexpr size_t kMaxNodes = 1024;
constexpr int64_t kMaxAge = 14 * 86400;  // the stream's
constexpr int64_t kMaxAhead = 300;       // clocks of a fleet differ a little
// Must match the bits in Window::seen, 16 words of 64; a larger value would index past the array.
constexpr uint64_t kWindow = 1024;

// Number 1100 is slot 76: word 1, bit 12. Numbers 1,024 apart share a slot, so those older than
// the window must be ruled out first.
bool seen(const std::array<uint64_t, 16>& bits, uint64_t n) {
  return bits[(n % kWindow) / 64] >> (n % 64) & 1;
}
void mark(std::array<uint64_t, 16>& bits, uint64_t n) {
  bits[(n % kWindow) / 64] |= 1ULL << (n % 64);
}
void unmark(std::array<uint64_t, 16>& bits, uint64_t n) {
  bits[(n % kWindow) / 64] &= ~(1ULL << (n % 64));
}

}  // namespace

const char* dropText(Drop drop) {
  // Indexed by Drop, so the order must follow the enum, here and in dropLabel.
  static const char* texts[kDrops] = {"malformed",    "no signature",         "bad signature",
                                      "unknown node", "wrong subject",        "replayed",
                                      "stale",        "over the node's rate", "unban not allowed"};
  return texts[static_cast<size_t>(drop)];
}

const char* dropLabel(Drop drop) {
  static const char* labels[kDrops] = {"malformed", "unsigned", "signature", "unknown", "subject",
                                       "replay",    "stale",    "rate",      "unban"};
  return labels[static_cast<size_t>(drop)];
}

// Call with mu_ held. The reference stays good when rows are added, as a std::map does not move
// its elements.
Guard::Node& Guard::node(const std::string& name) {
  auto it = nodes_.find(name);
  if (it != nodes_.end()) return it->second;
  // Unsigned fleets name themselves: a stranger inventing names gets one row.
  const std::string key = nodes_.size() < kMaxNodes ? name : "*";
  Node& n = nodes_[key];
  n.figures.node = key;
  return n;
}

std::optional<Drop> Guard::admit(const Offence& offence, const std::string& subject, int64_t now) {
  std::lock_guard<std::mutex> hold(mu_);
  Node& n = node(offence.node);
  n.figures.lastMessage = now;
  const std::optional<Drop> drop = check(offence, subject, now, n);
  if (drop)
    ++n.figures.dropped[static_cast<size_t>(*drop)];
  else
    ++n.figures.accepted;
  return drop;
}

void Guard::malformed(int64_t now) {
  std::lock_guard<std::mutex> hold(mu_);
  Node& n = node("?");
  n.figures.lastMessage = now;
  ++n.figures.dropped[static_cast<size_t>(Drop::malformed)];
}

std::optional<Drop> Guard::check(const Offence& o, const std::string& subject, int64_t now,
                                 Node& n) {
  // A node's own subject is SUBJECT.NODE; the bare subject names nobody.
  const bool own = subject == s_.subject + "." + o.node;
  if (!own && subject != s_.subject) return Drop::subject;
  if (s_.signing) {
    if (o.stamp.empty() || o.signature.empty()) return Drop::unsigned_;
    auto trusted = s_.trusted.find(o.node);
    if (trusted == s_.trusted.end()) return Drop::unknown;
    if (!own) return Drop::subject;
    if (!verify(trusted->second, o, subject)) return Drop::signature;
    if (o.time > now + kMaxAhead || o.time < now - kMaxAge) return Drop::stale;
    int64_t epoch = 0;
    uint64_t number = 0;
    if (!parseStamp(o.stamp, &epoch, &number)) return Drop::signature;
    Window& w = n.window;
    if (epoch < w.epoch) return Drop::replay;
    if (epoch > w.epoch) w = Window{epoch, 0, {}, false};
    // With high at 5000, 3976 is refused unseen, while 3977 is still looked up in the bits.
    if (w.any && number + kWindow <= w.high) return Drop::replay;
    if (w.any && number <= w.high && seen(w.seen, number)) return Drop::replay;
    if (o.kind == Kind::unban && !trusted->second.unban) return Drop::unban;
    // From high 10 to 13, slots 11 to 13 are cleared and 13 is marked, so 11 and 12 still pass if
    // they come late.
    if (!w.any) {
      w.high = number;
      w.any = true;
    } else if (number > w.high) {
      // The slots from the old top to the new one now stand for new numbers.
      if (number - w.high >= kWindow)
        w.seen = {};
      else
        for (uint64_t k = w.high + 1; k <= number; ++k) unmark(w.seen, k);
      w.high = number;
    }
    mark(w.seen, number);
  }
  if (s_.perMinute > 0) {
    const int64_t minute = now / 60;
    if (n.rate.minute != minute) n.rate = Rate{minute, 0};
    // A refused offence does not add to the count, but where the fleet signs its number is already
    // marked.
    if (n.rate.count >= s_.perMinute) return Drop::rate;
    ++n.rate.count;
  }
  return std::nullopt;
}

// Three bad signatures in one minute give one log and two unlogged; the first in a later minute
// logs again and reports those two.
Guard::Warning Guard::warning(Drop drop, int64_t now) {
  std::lock_guard<std::mutex> hold(mu_);
  const size_t i = static_cast<size_t>(drop);
  const int64_t budget = drop == Drop::malformed ? 20 : 1;
  if (warnMinute_[i] != now / 60) {
    warnMinute_[i] = now / 60;
    warned_[i] = 0;
  }
  if (warned_[i] >= budget) {
    ++unlogged_[i];
    return {};
  }
  ++warned_[i];
  Warning w{true, unlogged_[i]};
  unlogged_[i] = 0;
  return w;
}

std::vector<NodeFigures> Guard::figures() const {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<NodeFigures> out;
  for (const auto& [name, n] : nodes_) out.push_back(n.figures);
  return out;
}

}  // namespace fleet
