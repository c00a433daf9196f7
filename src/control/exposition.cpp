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
  // Appends one name="value" pair without a comma; callers put the commas between pairs
  // themselves.
  out += name;
  out += "=\"";
  std::string valid;
  // Made valid first and escaped after. Going byte by byte is then enough, since the bytes of a
  // multi-byte UTF-8 character are all 0x80 or above and cannot be taken for a backslash, a quote
  // or a line feed.
  appendValidUtf8(valid, value);
  for (char c : valid) {
    // The backslash is escaped like the others, or a reader could not tell it from the start of an
    // escape: a"b\c is written a\"b\\c.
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

// Written once per metric, ahead of its samples. The help text goes out unescaped, so it must hold
// no backslash or line feed; the callers here pass literals.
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

// labels is put between the braces as it is, so it must already be escaped and joined by commas.
// Without labels the braces are left out and the line is just the name, a space and the value.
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

// For a metric with a single sample and no labels; one with several samples calls header once and
// then sample for each.
void gauge(std::string& out, std::string_view name, std::string_view help, double value) {
  header(out, name, "gauge", help);
  sample(out, name, "", value);
}

void counter(std::string& out, std::string_view name, std::string_view help, double value) {
  header(out, name, "counter", help);
  sample(out, name, "", value);
}

// Per node of the fleet: its messages by result (accepted, or the cause of
// the drop) and when it last sent one.
void appendFleetNodes(std::string& out, const std::vector<FleetNodeStatus>& nodes) {
  // Returns before the header, so that a host without other nodes shows no metric without samples.
  if (nodes.empty()) return;
  const char* messages = "ulvo_fleet_node_messages_total";
  header(out, messages, "counter",
         "Messages of other nodes of the fleet, by node and result: accepted or the cause of the "
         "drop.");
  for (const FleetNodeStatus& n : nodes) {
    std::string l;
    appendLabel(l, "node", n.node);
    // The result is a fixed word and needs no escaping, so it is appended as text:
    // node="a",result="accepted".
    sample(out, messages, l + ",result=\"accepted\"", static_cast<double>(n.accepted));
    for (const auto& [cause, count] : n.dropped) {
      // Each cause starts again from the node's label; appending to l itself would pile the causes
      // up in one label set.
      std::string c = l + ",";
      appendLabel(c, "result", cause);
      sample(out, messages, c, static_cast<double>(count));
    }
  }
  const char* last = "ulvo_fleet_node_last_message_timestamp_seconds";
  header(out, last, "gauge", "When each other node of the fleet last sent a message.");
  // A second pass over the nodes, because the format wants the samples of one metric together
  // under their header and not mixed with those of another.
  for (const FleetNodeStatus& n : nodes) {
    std::string l;
    appendLabel(l, "node", n.node);
    sample(out, last, l, static_cast<double>(n.lastMessage));
  }
}

// The kind is part of the labels so that a honeypot rule and a log-file rule of the same name stay
// two series. Callers may append further labels after a comma.
std::string ruleLabels(const RuleStatus& r) {
  std::string l;
  appendLabel(l, "rule", r.name);
  l += ',';
  appendLabel(l, "kind", r.kind);
  return l;
}

// value is a plain function pointer, so the lambdas passed in cannot capture anything and must
// work from the rule alone. The header is written even when rules is empty.
void perRule(std::string& out, const std::vector<RuleStatus>& rules, std::string_view name,
             std::string_view type, std::string_view help, double (*value)(const RuleStatus&)) {
  header(out, name, type, help);
  for (const RuleStatus& r : rules) sample(out, name, ruleLabels(r), value(r));
}

// Per notify target, when there is one.
void appendNotifyMetrics(std::string& out, const std::vector<NotifyStatus>& targets) {
  if (targets.empty()) return;
  struct Series {
    const char* name;
    const char* type;
    const char* help;
    // A pointer to member lets one loop serve the whole table; a counter can only get a row if its
    // field is an int64_t.
    int64_t NotifyStatus::*value;
  };
  const Series series[] = {
      {"ulvo_notify_messages_sent_total", "counter", "Messages a notify target delivered.",
       &NotifyStatus::sent},
      {"ulvo_notify_events_batched_total", "counter",
       "Events a notify target sent in a digest rather than one by one.", &NotifyStatus::batched},
      {"ulvo_notify_retries_total", "counter", "Sends a notify target tried again.",
       &NotifyStatus::retried},
      {"ulvo_notify_events_dropped_total", "counter",
       "Events a notify target gave up: failed sends, its pending bound or daily limit.",
       &NotifyStatus::dropped},
      {"ulvo_notify_reports_skipped_total", "counter",
       "Abuse reports left out: the address was reported within 15 minutes.",
       &NotifyStatus::skipped},
      {"ulvo_notify_events_pending", "gauge", "Events a notify target has waiting now.",
       &NotifyStatus::pending},
  };
  // The metrics are the outer loop and the targets the inner one, which keeps each metric's
  // samples in one block below its header.
  for (const Series& m : series) {
    header(out, m.name, m.type, m.help);
    for (const NotifyStatus& t : targets) {
      std::string l;
      appendLabel(l, "target", t.name);
      l += ',';
      appendLabel(l, "kind", t.kind);
      // Reads as t.*(m.value), since member access binds tighter than the .* operator. The double
      // is exact up to 2^53.
      sample(out, m.name, l, static_cast<double>(t.*m.value));
    }
  }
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
  // Each rule gives two samples, block and watch, zeros included. Once the first block or would-be
  // block has happened, the rules that had none show up at 0 as well.
  for (const RuleStatus& r : m.status.rules)
    for (const char* mode : {"block", "watch"}) {
      std::string l = ruleLabels(r);
      l += ',';
      appendLabel(l, "mode", mode);
      // The first letter is enough to tell the two words of the loop apart; another mode would
      // need a real comparison.
      sample(out, byRule, l, static_cast<double>(mode[0] == 'b' ? r.blocks : r.watched));
    }
  const char* byStep = "ulvo_step_blocks_total";
  header(out, byStep, "counter",
         "Blocks since start by the duration of their step (\"forever\": permanent) and mode.");
  // Walks the two maps by address, so that the comparison below can tell which one it is in. A
  // step of 10m found in both gives two samples that differ only in their mode label.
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
  // Copies the rules it keeps, as perRule takes a vector of rules and has no filter of its own.
  // Rules without health would otherwise show zeros that look like a log nobody writes to.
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
  // silentSince serves as a flag here: any value above 0 gives 1, and the time itself is not
  // exported.
  perRule(out, withHealth, "ulvo_rule_silent", "gauge",
          "1 while a log-file rule has read nothing for its silentafter, else 0.",
          [](const RuleStatus& r) { return r.silentSince > 0 ? 1.0 : 0.0; });
}

// Turns counts per bucket into the running totals the format asks for. With bounds 0.1 and 1 and
// buckets 3, 2 and 1, the samples are 3 for 0.1, 5 for 1 and 6 for +Inf, and the count is 6.
void histogram(std::string& out, std::string_view name, std::string_view help, const Histogram& h) {
  header(out, name, "histogram", help);
  std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < h.bounds.size(); ++i) {
    // A bucket that is not there counts as 0, so a histogram with bounds but no buckets yet still
    // shows its bounds.
    cumulative += i < h.buckets.size() ? h.buckets[i] : 0;
    // Put together by hand because the bound is a number and has nothing to escape.
    std::string le = "le=\"";
    appendDouble(le, h.bounds[i]);
    le += '"';
    sample(out, bucket, le, static_cast<double>(cumulative));
  }
  // The bucket after the last bound holds what was above it; it has no bound of its own and goes
  // into +Inf only.
  if (h.buckets.size() > h.bounds.size()) cumulative += h.buckets[h.bounds.size()];
  sample(out, bucket, "le=\"+Inf\"", static_cast<double>(cumulative));
  sample(out, std::string(name) + "_sum", "", h.sum);
  // Taken from the same total as the +Inf bucket, since the format requires the two to be equal.
  sample(out, std::string(name) + "_count", "", static_cast<double>(cumulative));
}

// Per block list, once a list is configured.
void appendListMetrics(std::string& out, const std::vector<ListInfo>& lists) {
  if (lists.empty()) return;
  const struct {
    const char* name;
    const char* type;
    const char* help;
    // As with the notify targets, the row names the field to read, so a new int64_t of ListInfo
    // needs a row and no code.
    int64_t ListInfo::*value;
  } rows[] = {
      {"ulvo_blocklist_entries", "gauge", "Networks of a block list in the firewall.",
       &ListInfo::entries},
      {"ulvo_blocklist_refreshes_total", "counter", "Successful refreshes of a block list.",
       &ListInfo::refreshes},
      {"ulvo_blocklist_failures_total", "counter",
       "Refreshes of a block list that failed; the list in force stayed.", &ListInfo::failures},
      {"ulvo_blocklist_packets_total", "counter", "Packets a block list's rules matched.",
       &ListInfo::packets},
      {"ulvo_blocklist_last_change_timestamp_seconds", "gauge",
       "When a block list's content last changed, seconds since the epoch; 0 before.",
       &ListInfo::lastChange},
  };
  for (const auto& row : rows) {
    header(out, row.name, row.type, row.help);
    for (const ListInfo& l : lists) {
      std::string labels;
      appendLabel(labels, "list", l.name);
      labels += ',';
      // The mode is a label, so a list switched between watch and block continues as a different
      // series.
      appendLabel(labels, "mode", l.watch ? "watch" : "block");
      sample(out, row.name, labels, static_cast<double>(l.*row.value));
    }
  }
}

}  // namespace

// Renders from the snapshot in m alone and changes nothing in it. Some groups are written on every
// call, even at 0; those for health, modes, notify targets, fleet drops, fleet nodes and block
// lists are left out while they have nothing to show.
std::string renderMetrics(const Metrics& m) {
  const StatusInfo& s = m.status;
  std::string out;
  header(out, "ulvo_build_info", "gauge", "Version of the running daemon, always 1.");
  // The version is text and a sample can only hold a number, so it travels as a label on a
  // constant 1.
  std::string v;
  appendLabel(v, "version", s.version);
  sample(out, "ulvo_build_info", v, 1);
  gauge(out, "ulvo_start_time_seconds", "Start of the daemon in seconds since the epoch.",
        static_cast<double>(s.startTime));
  // These per-rule metrics cover the whole rule list, disabled rules included; this one tells them
  // apart.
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
  // The results are fixed, so the three series are there from the start at 0 and a first failure
  // shows as a rise and not as a new series.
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
  appendNotifyMetrics(out, s.notify);
  // Without this test the header would stand alone until the first message is dropped. The causes
  // come from the map, so a cause gets its series only once it has an entry there.
  if (!m.fleetDropped.empty()) {
    const char* dropped = "ulvo_fleet_messages_dropped_total";
    header(out, dropped, "counter", "Messages of other nodes of the fleet dropped, by cause.");
    for (const auto& [cause, n] : m.fleetDropped) {
      std::string l;
      appendLabel(l, "cause", cause);
      sample(out, dropped, l, static_cast<double>(n));
    }
  }
  appendFleetNodes(out, m.status.fleetNodes);
  appendListMetrics(out, m.lists);
  return out;
}

}  // namespace control
