#include "monitor/window.h"

#include <algorithm>
#include <utility>

#include "logging/contract.h"

namespace monitor {

bool countsOverWindow(int64_t findTime, int64_t interval) {
  return findTime > 0 && findTime > interval;
}

int64_t FindWindow::count(const std::string& ip) const {
  auto it = tracked_.find(ip);
  return it == tracked_.end() ? 0 : it->second.total;
}

void FindWindow::dropExpired(int64_t now) {
  // The window moves in whole seconds: nothing more leaves it within one.
  if (now == swept_) return;
  swept_ = now;
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    Tracked& t = it->second;
    size_t gone = 0;
    while (gone < t.hits.size() && now - t.hits[gone].time >= findTime_)
      t.total -= t.hits[gone++].count;
    if (gone == t.hits.size()) {
      it = tracked_.erase(it);
      continue;
    }
    t.hits.erase(t.hits.begin(), t.hits.begin() + static_cast<std::ptrdiff_t>(gone));
    ++it;
  }
  // Erasing keeps the bucket array of the largest size the table had.
  if (tracked_.empty() && tracked_.bucket_count() > 1024) Table().swap(tracked_);
}

size_t FindWindow::makeRoom(size_t fresh, int64_t now, size_t* dropped) {
  size_t over = tracked_.size() + fresh > cap_ ? tracked_.size() + fresh - cap_ : 0;
  if (over == 0) return fresh;
  // The addresses not counted in this pass, the one counted longest ago
  // first; among equals the one nearer to nothing.
  struct Old {
    int64_t last, total;
    Table::iterator it;
  };
  std::vector<Old> old;
  for (auto it = tracked_.begin(); it != tracked_.end(); ++it) {
    const Tracked& t = it->second;
    if (t.hits.back().time < now) old.push_back({t.hits.back().time, t.total, it});
  }
  size_t n = std::min(over, old.size());
  std::nth_element(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(n), old.end(),
                   [](const Old& a, const Old& b) {
                     return std::pair(a.last, a.total) < std::pair(b.last, b.total);
                   });
  for (size_t i = 0; i < n; ++i) tracked_.erase(old[i].it);
  // The rest of the table was counted in this pass and cannot be more than
  // the cap, so what is still over comes out of the new addresses.
  *dropped += over;
  return fresh - (over - n);
}

int64_t FindWindow::evaluate(const CountTable& counts, int64_t now, const std::string& rule,
                             common::Origin origin, common::ReportQueue& queue,
                             const logging::Logger& logger, const LastAddresses* last) {
  dropExpired(now);
  int64_t queued = 0;
  std::vector<const CountTable::value_type*> fresh;
  for (const CountTable::value_type& entry : counts) {
    const auto& [key, n] = entry;
    auto it = tracked_.find(key);
    int64_t total = n + (it == tracked_.end() ? 0 : it->second.total);
    if (total >= timesMax_) {
      const std::string& ip = queuedAddress(key, last);
      queue.put(common::Report{ip, rule, origin});
      ++queued;
      logger.Debug(contract::kPutInQueue + ip + contract::kInQueueCounter + std::to_string(total));
      if (it != tracked_.end()) tracked_.erase(it);  // counted afresh from here on
      continue;
    }
    if (it == tracked_.end()) {
      fresh.push_back(&entry);
      continue;
    }
    Tracked& t = it->second;
    if (t.hits.back().time == now) {
      t.hits.back().count += n;
    } else {
      t.hits.push_back({now, n});
    }
    t.total = total;
  }

  size_t dropped = 0;
  size_t fit = makeRoom(fresh.size(), now, &dropped);
  if (fit < fresh.size()) {
    // Of the new addresses, those counted most often are kept.
    std::nth_element(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(fit), fresh.end(),
                     [](const auto* a, const auto* b) { return a->second > b->second; });
    fresh.resize(fit);
  }
  for (const CountTable::value_type* entry : fresh) {
    Tracked& t = tracked_[entry->first];
    t.total = entry->second;
    t.hits.push_back({now, entry->second});
  }
  if (dropped > 0) {
    logger.Warn("Rule " + logging::quote(rule) + " tracks at most " + std::to_string(cap_) +
                " addresses within its findtime: dropped the " + std::to_string(dropped) +
                " counted longest ago");
  }
  return queued;
}

void dropOld(SavedCounts& counts, int64_t findTime, int64_t wallNow) {
  for (auto it = counts.begin(); it != counts.end();) {
    std::vector<SavedHit>& hits = it->second;
    hits.erase(std::remove_if(hits.begin(), hits.end(),
                              [&](const SavedHit& h) { return wallNow - h.wall >= findTime; }),
               hits.end());
    it = hits.empty() ? counts.erase(it) : std::next(it);
  }
}

SavedCounts FindWindow::saved(int64_t now, int64_t wallNow) const {
  SavedCounts out;
  for (const auto& [key, t] : tracked_) {
    std::vector<SavedHit>& hits = out[key];
    for (const Hit& h : t.hits) hits.push_back({wallNow - (now - h.time), h.count});
  }
  return out;
}

void FindWindow::restore(const SavedCounts& counts, int64_t now, int64_t wallNow) {
  for (const auto& [key, hits] : counts) {
    if (tracked_.size() >= cap_) return;
    Tracked t;
    for (const SavedHit& h : hits) {
      // A wall clock set back since makes a hit look ahead: it is now.
      const int64_t age = std::max<int64_t>(0, wallNow - h.wall);
      if (age >= findTime_ || h.count <= 0) continue;
      const int64_t time = now - age;
      if (!t.hits.empty() && t.hits.back().time >= time) {
        t.hits.back().count += h.count;
      } else {
        t.hits.push_back({time, h.count});
      }
      t.total += h.count;
    }
    if (t.hits.empty()) continue;
    tracked_.insert_or_assign(key, std::move(t));
  }
}

}  // namespace monitor
