/*
 * Builds the plain-text replies by appending to one string: the status report, the table of
 * records, the single record and the one-line outcome. Tables take two passes, the first measuring
 * the cells that vary and the second writing rows padded to those widths. Texts prepared in the
 * first pass are kept in vectors parallel to the input, so index i means the same row in both.
 * timeText and blockEndText settle how special values look, so the table and the single record
 * agree.
 */
#include "control/rendertext.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "manager/datetime.h"
#include "protocol/text.h"

namespace control {

namespace {

std::string_view yesNo(bool b) { return b ? "yes" : "no"; }

// The log-file rules' health below the rule table, when any rule has one.
void appendHealth(std::string& out, const std::vector<RuleStatus>& rules,
                  const std::vector<std::string>& names, size_t wName) {
  if (std::none_of(rules.begin(), rules.end(), [](const RuleStatus& r) { return r.health; }))
    return;
  out += "log rules:\n  ";
  appendCell(out, "RULE", wName);
  out += "LINES READ  MATCHED   QUEUED    LAST MATCH\n";
  for (size_t i = 0; i < rules.size(); ++i) {
    const RuleStatus& r = rules[i];
    if (!r.health) continue;
    out += "  ";
    appendCell(out, names[i], wName);
    // The widths match the fixed header above: LINES READ takes 10 characters and two blanks,
    // MATCHED and QUEUED take 8 and two. The first pair spells out its type so that bare braces
    // can follow it.
    for (auto [value, width] : {std::pair{r.linesRead, size_t{10}},
                                {r.linesMatched, size_t{8}},
                                {r.addressesQueued, size_t{8}}}) {
      std::string n;
      appendInt(n, value);
      appendCell(out, n, width);
    }
    out += timeText(r.lastMatch) + "\n";
  }
  // The notes get loops of their own, since a line written between the rows would break up the
  // table.
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].health && rules[i].readsPerInterval)
      out += "  " + names[i] + " reads once every interval: no inotify instance\n";
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].health || rules[i].silentSince <= 0) continue;
    out += "  " + names[i] + " is silent: nothing read from ";
    appendPrintable(out, rules[i].source);
    out += " since " + timeText(rules[i].silentSince) + "\n";
  }
}

}  // namespace

// Leading zero units are dropped but later ones are kept: 3600 gives 1h 0m 0s and 90061 gives 1d
// 1h 1m 1s. Negative input counts as zero.
std::string durationText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // Each part is the whole count of its unit, reduced by the next larger one. For 90061 the hours
  // are 25 % 24 = 1 and the minutes 1501 % 60 = 1.
  const int64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
  const char units[] = {'d', 'h', 'm', 's'};
  std::string out;
  for (int i = 0; i < 4; ++i) {
    // The seconds are exempt, so that zero gives 0s and not an empty text.
    if (out.empty() && parts[i] == 0 && i < 3) continue;
    if (!out.empty()) out += ' ';
    appendInt(out, parts[i]);
    out += units[i];
  }
  return out;
}

// Two kinds of value are not points in time: zero or less stands for none, and INT64_MAX for an
// end that never comes. They must be caught before the formatting.
std::string timeText(int64_t t) {
  if (t <= 0) return "-";
  if (t == INT64_MAX) return "never";
  return manager::rfc3339(t);
}

bool noHost(std::string_view h) { return h.empty() || h == "-"; }

std::string blockEndText(const RecordInfo& r) { return r.blocked ? timeText(r.blockEnd) : "-"; }

// The fleet's other nodes: what each sent, what was dropped and why.
void appendFleetNodes(std::string& out, const std::vector<FleetNodeStatus>& nodes) {
  if (nodes.empty()) return;
  size_t wNode = 4;
  std::vector<std::string> names;
  for (const FleetNodeStatus& n : nodes) {
    std::string name;
    appendPrintable(name, n.node);
    wNode = std::max(wNode, name.size());
    names.push_back(std::move(name));
  }
  out += "fleet nodes:\n  ";
  appendCell(out, "NODE", wNode);
  appendCell(out, "LAST MESSAGE", 25);
  out += "ACCEPTED  DROPPED\n";
  for (size_t i = 0; i < nodes.size(); ++i) {
    const FleetNodeStatus& n = nodes[i];
    out += "  ";
    appendCell(out, names[i], wNode);
    appendCell(out, timeText(n.lastMessage), 25);
    std::string accepted;
    appendInt(accepted, n.accepted);
    appendCell(out, accepted, 8);
    int64_t total = 0;
    std::string causes;
    // Total and list grow together: drops of 2 for a and 3 for b give 5 (a 2, b 3). With no causes
    // the total is a bare 0.
    for (const auto& [cause, count] : n.dropped) {
      total += count;
      causes += causes.empty() ? " (" : ", ";
      causes += cause + " ";
      appendInt(causes, count);
    }
    appendInt(out, total);
    if (!causes.empty()) out += causes + ")";
    out += '\n';
  }
}

std::string statusText(const StatusInfo& s) {
  std::string out;
  out += "ulvo ";
  appendPrintable(out, s.version);
  out += ", pid ";
  appendInt(out, s.pid);
  out += ", up " + durationText(s.uptimeSeconds) + " (since " + timeText(s.startTime) + ")\n";
  out += "firewall:          ";
  appendPrintable(out, s.firewallMode);
  out += "\nrecords:           ";
  appendInt(out, s.recordsTotal);
  out += ", ";
  appendInt(out, s.recordsBlocked);
  out += " blocked\nqueue:             ";
  appendInt(out, s.queueLength);
  out += " now, ";
  appendInt(out, s.queueHighWater);
  out += " at most, room for ";
  appendInt(out, s.queueCapacity);
  out += "\nlast reseter pass: " + timeText(s.lastReseterPass) + "\n";
  // This path must append the fleet nodes itself, as it returns before the call at the end.
  if (s.rules.empty()) {
    out += "rules:             none\n";
    appendFleetNodes(out, s.fleetNodes);
    return out;
  }
  // Rule table, columns as wide as their widest cell.
  std::vector<std::string> names;
  size_t wName = 4, wKind = 4;
  for (const RuleStatus& r : s.rules) {
    std::string n;
    appendPrintable(n, r.name);
    wName = std::max(wName, n.size());
    wKind = std::max(wKind, r.kind.size());
    names.push_back(std::move(n));
  }
  out += "rules:\n  ";
  appendCell(out, "RULE", wName);
  appendCell(out, "KIND", wKind);
  out += "ENABLED  OFFENCES  BLOCKED\n";
  for (size_t i = 0; i < s.rules.size(); ++i) {
    const RuleStatus& r = s.rules[i];
    out += "  ";
    appendCell(out, names[i], wName);
    std::string kind;
    appendPrintable(kind, r.kind);
    appendCell(out, kind, wKind);
    // 7 and 8 are the lengths of ENABLED and OFFENCES in the fixed header; BLOCKED comes last and
    // needs no padding.
    appendCell(out, yesNo(r.enabled), 7);
    std::string n;
    appendInt(n, r.offences);
    appendCell(out, n, 8);
    appendInt(out, r.blocks);
    out += '\n';
  }
  appendHealth(out, s.rules, names, wName);
  appendFleetNodes(out, s.fleetNodes);
  return out;
}

std::string recordsText(const std::vector<RecordInfo>& records) {
  std::string out;
  // Two passes: the widths first, then the lines straight into the buffer.
  size_t wAddr = 7, wCount = 5, wRule = 4, wEnd = 10, wForget = 9;
  std::vector<std::string> ends, forgets;
  ends.reserve(records.size());
  forgets.reserve(records.size());
  for (const RecordInfo& r : records) {
    wAddr = std::max(wAddr, r.address.size());
    std::string n;
    appendInt(n, r.counter);
    wCount = std::max(wCount, n.size());
    // The column grows to 32 at most, so one long rule name does not push HOST far to the right on
    // every line.
    wRule = std::max(wRule, std::min<size_t>(r.rule.size(), 32));
    ends.push_back(blockEndText(r));
    forgets.push_back(timeText(r.forgetAt));
    wEnd = std::max(wEnd, ends.back().size());
    wForget = std::max(wForget, forgets.back().size());
  }
  // An estimate to spare regrowth: 128 for the header, and 48 per row beyond the measured columns
  // for gaps, the blocked flag and the host name. A longer row only costs a reallocation.
  out.reserve(128 + records.size() * (wAddr + wCount + wRule + wEnd + wForget + 48));
  appendCell(out, "ADDRESS", wAddr);
  appendCell(out, "COUNT", wCount);
  out += "BLOCKED  ";
  appendCell(out, "BLOCK ENDS", wEnd);
  appendCell(out, "FORGOTTEN", wForget);
  appendCell(out, "RULE", wRule);
  out += "HOST\n";
  for (size_t i = 0; i < records.size(); ++i) {
    const RecordInfo& r = records[i];
    size_t start = out.size();
    appendPrintable(out, r.address);
    pad(out, out.size() - start, wAddr);
    start = out.size();
    appendInt(out, r.counter);
    pad(out, out.size() - start, wCount);
    appendCell(out, yesNo(r.blocked), 7);
    appendCell(out, ends[i], wEnd);
    appendCell(out, forgets[i], wForget);
    start = out.size();
    appendPrintable(out, r.rule);
    pad(out, out.size() - start, wRule);
    if (noHost(r.hostname)) {
      out += '-';
    } else {
      appendPrintable(out, r.hostname);
    }
    out += '\n';
  }
  return out;
}

std::string recordText(const RecordInfo& r) {
  std::string out;
  // Values start after 16 characters. A key must not be longer than that: the subtraction is
  // unsigned and would wrap to a huge count. The longest one here, "first offence:", has 14.
  auto line = [&](std::string_view key, std::string_view value, bool escape) {
    out += key;
    out.append(16 - key.size(), ' ');
    if (escape) {
      appendPrintable(out, value);
    } else {
      out += value;
    }
    out += '\n';
  };
  std::string counter;
  appendInt(counter, r.counter);
  line("address:", r.address, true);
  line("counter:", counter, false);
  line("blocked:", yesNo(r.blocked), false);
  line("block ends:", blockEndText(r), false);
  line("forgotten:", timeText(r.forgetAt), false);
  line("rule:", r.rule, true);
  line("host name:", noHost(r.hostname) ? "-" : r.hostname, true);
  line("first offence:", r.firstOffence, true);
  line("last offence:", r.lastOffence, true);
  return out;
}

std::string outcomeText(std::string_view address, std::string_view outcome) {
  std::string out;
  appendPrintable(out, address);
  out += ": ";
  appendPrintable(out, outcome);
  out += '\n';
  return out;
}

}  // namespace control
