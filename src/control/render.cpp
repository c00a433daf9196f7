#include "control/render.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "common/address.h"
#include "control/text.h"
#include "manager/datetime.h"
#include "manager/ipdb.h"

namespace control {

namespace {

std::string_view yesNo(bool b) { return b ? "yes" : "no"; }
const char* jsonBool(bool b) { return b ? "true" : "false"; }

bool noHost(std::string_view h) { return h.empty() || h == "-"; }

std::string blockEndText(const RecordInfo& r) { return r.blocked ? timeText(r.blockEnd) : "-"; }

void appendJsonTime(std::string& out, int64_t t) {
  if (t <= 0 || t == INT64_MAX) {
    out += "null";
  } else {
    appendInt(out, t);
  }
}

void appendRecordJson(std::string& out, const RecordInfo& r) {
  out += "{\"address\":";
  appendJson(out, r.address);
  out += ",\"counter\":";
  appendInt(out, r.counter);
  out += ",\"blocked\":";
  out += jsonBool(r.blocked);
  out += ",\"block_end\":";
  appendJsonTime(out, r.blocked ? r.blockEnd : 0);  // as the text: none once lifted
  out += ",\"forget_at\":";
  appendJsonTime(out, r.forgetAt);
  out += ",\"rule\":";
  appendJson(out, r.rule);
  out += ",\"hostname\":";
  if (noHost(r.hostname)) {
    out += "null";
  } else {
    appendJson(out, r.hostname);
  }
  out += ",\"first_offence\":";
  appendJson(out, r.firstOffence);
  out += ",\"last_offence\":";
  appendJson(out, r.lastOffence);
  out += '}';
}

// Prometheus label values: backslash, quote and line feed escaped, and
// valid UTF-8 throughout.
void appendLabel(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += "=\"";
  std::string valid;
  appendValidUtf8(valid, value);
  for (char c : valid) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string& out, std::string_view name, std::string_view labels, double value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  appendDouble(out, value);
  out += '\n';
}

void gauge(std::string& out, std::string_view name, std::string_view help, double value) {
  header(out, name, "gauge", help);
  sample(out, name, "", value);
}

void counter(std::string& out, std::string_view name, std::string_view help, double value) {
  header(out, name, "counter", help);
  sample(out, name, "", value);
}

std::string ruleLabels(const RuleStatus& r) {
  std::string l;
  appendLabel(l, "rule", r.name);
  l += ',';
  appendLabel(l, "kind", r.kind);
  return l;
}

void perRule(std::string& out, const std::vector<RuleStatus>& rules, std::string_view name,
             std::string_view type, std::string_view help, double (*value)(const RuleStatus&)) {
  header(out, name, type, help);
  for (const RuleStatus& r : rules) sample(out, name, ruleLabels(r), value(r));
}

// The enabled log-file rules' health, when any rule has one.
void appendHealthMetrics(std::string& out, const std::vector<RuleStatus>& rules) {
  std::vector<RuleStatus> withHealth;
  for (const RuleStatus& r : rules)
    if (r.health) withHealth.push_back(r);
  if (withHealth.empty()) return;
  perRule(out, withHealth, "ulvo_rule_lines_read_total", "counter",
          "Lines (or journal entries) a log-file rule read since start.",
          [](const RuleStatus& r) { return static_cast<double>(r.linesRead); });
  perRule(out, withHealth, "ulvo_rule_lines_matched_total", "counter",
          "Lines a log-file rule's error pattern selected since start.",
          [](const RuleStatus& r) { return static_cast<double>(r.linesMatched); });
  perRule(out, withHealth, "ulvo_rule_addresses_queued_total", "counter",
          "Addresses a log-file rule put on the queue since start.",
          [](const RuleStatus& r) { return static_cast<double>(r.addressesQueued); });
  perRule(out, withHealth, "ulvo_rule_last_match_timestamp_seconds", "gauge",
          "End of a log-file rule's last pass with a matching line, seconds since the epoch; 0 "
          "before the first.",
          [](const RuleStatus& r) { return static_cast<double>(r.lastMatch); });
}

void histogram(std::string& out, std::string_view name, std::string_view help, const Histogram& h) {
  header(out, name, "histogram", help);
  std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    cumulative += i < h.buckets.size() ? h.buckets[i] : 0;
    std::string le = "le=\"";
    appendDouble(le, h.bounds[i]);
    le += '"';
    sample(out, bucket, le, static_cast<double>(cumulative));
  }
  if (h.buckets.size() > h.bounds.size()) cumulative += h.buckets[h.bounds.size()];
  sample(out, bucket, "le=\"+Inf\"", static_cast<double>(cumulative));
  sample(out, std::string(name) + "_sum", "", h.sum);
  sample(out, std::string(name) + "_count", "", static_cast<double>(cumulative));
}

}  // namespace

void sortByAddress(std::vector<RecordInfo>& records) {
  // One key per record, so that 100,000 records cost 100,000 conversions.
  struct Key {
    std::array<unsigned char, 17> bytes{};  // family rank, then the address
    size_t index;
  };
  std::vector<Key> keys(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    Key& k = keys[i];
    k.index = i;
    const std::string& a = records[i].address;
    if (std::optional<common::Address> parsed = common::parseAddress(a)) {
      k.bytes[0] = parsed->v6 ? 1 : 0;
      std::copy(parsed->bytes.begin(), parsed->bytes.end(), k.bytes.begin() + 1);
    } else {
      k.bytes[0] = 2;
    }
  }
  std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
    if (x.bytes != y.bytes) return x.bytes < y.bytes;
    if (x.bytes[0] == 2) return records[x.index].address < records[y.index].address;
    return x.index < y.index;
  });
  std::vector<RecordInfo> sorted;
  sorted.reserve(records.size());
  for (const Key& k : keys) sorted.push_back(std::move(records[k.index]));
  records.swap(sorted);
}

std::string durationText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
  const char units[] = {'d', 'h', 'm', 's'};
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (out.empty() && parts[i] == 0 && i < 3) continue;
    if (!out.empty()) out += ' ';
    appendInt(out, parts[i]);
    out += units[i];
  }
  return out;
}

std::string timeText(int64_t t) {
  if (t <= 0) return "-";
  if (t == INT64_MAX) return "never";
  return manager::rfc3339(t);
}

namespace {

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
    for (auto [value, width] : {std::pair{r.linesRead, size_t{10}},
                                {r.linesMatched, size_t{8}},
                                {r.addressesQueued, size_t{8}}}) {
      std::string n;
      appendInt(n, value);
      appendCell(out, n, width);
    }
    out += timeText(r.lastMatch) + "\n";
  }
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].health && rules[i].readsPerInterval)
      out += "  " + names[i] + " reads once every interval: no inotify instance\n";
  }
}

}  // namespace

std::string renderStatus(const StatusInfo& s, bool json) {
  std::string out;
  if (json) {
    out += "{\"version\":";
    appendJson(out, s.version);
    out += ",\"pid\":";
    appendInt(out, s.pid);
    out += ",\"start_time\":";
    appendInt(out, s.startTime);
    out += ",\"uptime_seconds\":";
    appendInt(out, s.uptimeSeconds);
    out += ",\"firewall\":";
    appendJson(out, s.firewallMode);
    out += ",\"rules\":[";
    for (size_t i = 0; i < s.rules.size(); ++i) {
      const RuleStatus& r = s.rules[i];
      if (i) out += ',';
      out += "{\"name\":";
      appendJson(out, r.name);
      out += ",\"kind\":";
      appendJson(out, r.kind);
      out += ",\"enabled\":";
      out += jsonBool(r.enabled);
      out += ",\"offences\":";
      appendInt(out, r.offences);
      out += ",\"blocks\":";
      appendInt(out, r.blocks);
      out += ",\"unblocks\":";
      appendInt(out, r.unblocks);
      if (r.health) {
        out += ",\"lines_read\":";
        appendInt(out, r.linesRead);
        out += ",\"lines_matched\":";
        appendInt(out, r.linesMatched);
        out += ",\"addresses_queued\":";
        appendInt(out, r.addressesQueued);
        out += ",\"last_match\":";
        appendJsonTime(out, r.lastMatch);
        if (r.readsPerInterval) out += ",\"reads_per_interval\":true";
      }
      out += '}';
    }
    out += "],\"records\":{\"total\":";
    appendInt(out, s.recordsTotal);
    out += ",\"blocked\":";
    appendInt(out, s.recordsBlocked);
    out += "},\"queue\":{\"length\":";
    appendInt(out, s.queueLength);
    out += ",\"high_water\":";
    appendInt(out, s.queueHighWater);
    out += ",\"capacity\":";
    appendInt(out, s.queueCapacity);
    out += "},\"last_reseter_pass\":";
    appendJsonTime(out, s.lastReseterPass);
    out += "}\n";
    return out;
  }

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
  if (s.rules.empty()) {
    out += "rules:             none\n";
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
    appendCell(out, yesNo(r.enabled), 7);
    std::string n;
    appendInt(n, r.offences);
    appendCell(out, n, 8);
    appendInt(out, r.blocks);
    out += '\n';
  }
  appendHealth(out, s.rules, names, wName);
  return out;
}

std::string renderRecords(const std::vector<RecordInfo>& records, bool json) {
  std::string out;
  if (json) {
    out.reserve(64 + records.size() * 220);
    out += "{\"records\":[";
    for (size_t i = 0; i < records.size(); ++i) {
      out += i ? ",\n" : "\n";
      appendRecordJson(out, records[i]);
    }
    out += "\n]}\n";
    return out;
  }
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
    wRule = std::max(wRule, std::min<size_t>(r.rule.size(), 32));
    ends.push_back(blockEndText(r));
    forgets.push_back(timeText(r.forgetAt));
    wEnd = std::max(wEnd, ends.back().size());
    wForget = std::max(wForget, forgets.back().size());
  }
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

std::string renderRecord(const RecordInfo& r, bool json) {
  std::string out;
  if (json) {
    appendRecordJson(out, r);
    out += '\n';
    return out;
  }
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

std::string renderOutcome(std::string_view address, std::string_view outcome, bool json) {
  std::string out;
  if (json) {
    out += "{\"address\":";
    appendJson(out, address);
    out += ",\"outcome\":";
    appendJson(out, outcome);
    out += "}\n";
    return out;
  }
  appendPrintable(out, address);
  out += ": ";
  appendPrintable(out, outcome);
  out += '\n';
  return out;
}

std::string renderMetrics(const Metrics& m) {
  const StatusInfo& s = m.status;
  std::string out;
  header(out, "ulvo_build_info", "gauge", "Version of the running daemon, always 1.");
  std::string v;
  appendLabel(v, "version", s.version);
  sample(out, "ulvo_build_info", v, 1);
  gauge(out, "ulvo_start_time_seconds", "Start of the daemon in seconds since the epoch.",
        static_cast<double>(s.startTime));
  perRule(out, s.rules, "ulvo_rule_enabled", "gauge", "1 for an enabled rule, 0 otherwise.",
          [](const RuleStatus& r) { return r.enabled ? 1.0 : 0.0; });
  perRule(out, s.rules, "ulvo_offences_reported_total", "counter",
          "Offences reported to the blocker since start, by rule.",
          [](const RuleStatus& r) { return static_cast<double>(r.offences); });
  perRule(out, s.rules, "ulvo_blocks_total", "counter", "Addresses blocked since start, by rule.",
          [](const RuleStatus& r) { return static_cast<double>(r.blocks); });
  perRule(out, s.rules, "ulvo_unblocks_total", "counter",
          "Blocks lifted since start (reseter or control socket), by rule.",
          [](const RuleStatus& r) { return static_cast<double>(r.unblocks); });
  appendHealthMetrics(out, s.rules);
  counter(out, "ulvo_trusted_skips_total", "Reports skipped because the address is trusted.",
          static_cast<double>(m.trustedSkips));
  counter(out, "ulvo_dropped_reports_total", "Reports dropped without a block.",
          static_cast<double>(m.droppedReports));
  gauge(out, "ulvo_records", "Records in the offender table.", static_cast<double>(s.recordsTotal));
  gauge(out, "ulvo_records_blocked", "Records in the offender table that are blocked.",
        static_cast<double>(s.recordsBlocked));
  gauge(out, "ulvo_queue_length", "Reports waiting in the queue for the blocker.",
        static_cast<double>(s.queueLength));
  gauge(out, "ulvo_queue_length_max", "Most reports waiting in the queue at once since start.",
        static_cast<double>(s.queueHighWater));
  gauge(out, "ulvo_queue_capacity", "Reports the queue holds before detectors wait.",
        static_cast<double>(s.queueCapacity));
  gauge(out, "ulvo_last_reseter_pass_timestamp_seconds",
        "End of the latest reseter pass in seconds since the epoch, 0 before the first.",
        static_cast<double>(s.lastReseterPass));
  histogram(out, "ulvo_hostname_lookup_seconds", "Time taken by host-name look-ups.",
            m.hostnameLookup);
  histogram(out, "ulvo_database_save_seconds", "Time taken to save the database file.",
            m.databaseSave);
  const char* blocksName = "ulvo_firewall_blocks_total";
  header(out, blocksName, "counter",
         "Addresses by the result of their firewall block command: ok, ok after the firewall "
         "was rebuilt, failed.");
  const std::pair<const char*, int64_t> results[] = {{"ok", m.firewallBlocked},
                                                     {"repaired", m.firewallBlockedAfterRepair},
                                                     {"failed", m.firewallFailed}};
  for (const auto& [result, n] : results) {
    std::string l;
    appendLabel(l, "result", result);
    sample(out, blocksName, l, static_cast<double>(n));
  }
  counter(out, "ulvo_firewall_repairs_total",
          "Rebuilds of the firewall's own objects after another tool removed them.",
          static_cast<double>(m.firewallRepairs));
  counter(out, "ulvo_fleet_offences_sent_total", "Offences of this host stored by the fleet.",
          static_cast<double>(m.fleetSent));
  counter(out, "ulvo_fleet_offences_received_total",
          "Offences of other hosts of the fleet handed to the blocker.",
          static_cast<double>(m.fleetReceived));
  return out;
}

}  // namespace control
