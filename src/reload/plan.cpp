/*
 * Compares two configurations setting by setting and sorts the differences into refusals, notes
 * and flags for the parts to be updated. The table of setting rows drives the loop, so a row's own
 * fields decide how its change is treated.
 */
#include "reload/plan.h"

#include <string_view>

#include "logging/logging.h"
#include "protocol/protocol.h"

namespace reload {

// The table names the control socket's default itself: conf sits below control.
static_assert(std::string_view(conf::kDefaultControlSocket) == control::kDefaultSocket);

Plan planReload(const conf::Config& running, const conf::Config& loaded) {
  Plan plan;
  for (const conf::SettingRow& row : conf::settingRows()) {
    const std::string was = row.value(running), is = row.value(loaded);
    // Values are compared as the text the row gives, the same text a refusal quotes.
    if (was == is) continue;
    if (row.note) plan.notes.push_back(row.note);
    // A refused change sets no flag, though its note has already been added.
    if (row.reload == conf::Reload::restart) {
      plan.refusals.push_back(std::string(row.label) + " " + logging::quote(was) + " -> " +
                              logging::quote(is) + " needs a restart");
      continue;
    }
    switch (row.applier) {
      case conf::Applier::detectors: plan.rules = true; break;
      case conf::Applier::fleet: plan.fleet = true; break;
      case conf::Applier::blocker: plan.trust = true; break;
      case conf::Applier::logger: plan.logger = true; break;
      case conf::Applier::lists: plan.lists = true; break;
      case conf::Applier::notifier: plan.notify = true; break;
      case conf::Applier::policy: plan.policy = true; break;
      case conf::Applier::startUp:
      case conf::Applier::Unset: break;  // the table's test refuses such a row
    }
  }
  // An enabled rule with both a journal and a log path sets the rules flag even when no setting
  // differs.
  for (const conf::LogfileRule& r : loaded.LogMonitor)
    if (r.Enable && !r.Journal.empty() && !r.LogPath.empty()) plan.rules = true;
  return plan;
}

std::vector<std::string> needsRestart(const conf::Config& running, const conf::Config& loaded) {
  // Using the full plan keeps these refusals identical to those of planReload.
  return planReload(running, loaded).refusals;
}

}  // namespace reload
