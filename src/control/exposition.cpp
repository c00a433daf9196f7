// The Prometheus text exposition of the metrics: renderMetrics in render.h.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/render.h"
#include "protocol/text.h"

namespace control {

namespace {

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

// Blocks by mode (block: made; watch: what a rule that only watches would
// have made) per rule, and by the duration of their step; none before the
// first.
void appendModeMetrics(std::string& out, const Metrics& m) {
  // Their series begin with the first block or would-be block.
  if (m.blocksByStep.empty() && m.watchedByStep.empty()) return;
  const char* byRule = "ulvo_mode_blocks_total";
  header(out, byRule, "counter",
         "Blocks since start by rule and mode: block for those made, watch for those a rule "
         "that only watches would have made.");
  for (const RuleStatus& r : m.status.rules)
    for (const char* mode : {"block", "watch"}) {
      std::string l = ruleLabels(r);
      l += ',';
      appendLabel(l, "mode", mode);
      sample(out, byRule, l, static_cast<double>(mode[0] == 'b' ? r.blocks : r.watched));
    }
  const char* byStep = "ulvo_step_blocks_total";
  header(out, byStep, "counter",
         "Blocks since start by the duration of their step (\"forever\": permanent) and mode.");
  for (const auto* steps : {&m.blocksByStep, &m.watchedByStep})
    for (const auto& [step, n] : *steps) {
      std::string l;
      appendLabel(l, "step", step);
      l += ',';
      appendLabel(l, "mode", steps == &m.blocksByStep ? "block" : "watch");
      sample(out, byStep, l, static_cast<double>(n));
    }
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
  perRule(out, withHealth, "ulvo_rule_silent", "gauge",
          "1 while a log-file rule has read nothing for its silentafter, else 0.",
          [](const RuleStatus& r) { return r.silentSince > 0 ? 1.0 : 0.0; });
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
  appendModeMetrics(out, m);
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
