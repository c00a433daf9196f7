/*
 * Takes away the daemon's firewall objects in a fixed order, the iptables chains, the list sets
 * and then the nftables table, and turns the outcome into text or JSON. A failed removal does not
 * stop the ones after it; the report keeps each error, and its ok becomes false.
 */
#include "ctl/flush.h"

#include "protocol/json.h"

namespace ctl {

FlushReport flushFirewall(const firewall::CommandRunner& run,
                          const std::vector<std::string>& programs) {
  FlushReport report;
  report.removals = firewall::removeIptablesChain(run, programs);
  if (std::optional<firewall::Removal> sets = firewall::removeListSets())
    report.removals.push_back(std::move(*sets));
  firewall::Removal table = firewall::removeNftablesTable();
  // The loader's own words: "libnftables.so.1 cannot be loaded (...)".
  const bool noLibrary = !table.result.ok() && !table.existed &&
                         table.result.error().find("cannot be loaded") != std::string::npos;
  // The table is dropped from the report only when its removal failed, it was not there, and the
  // error has the loader's words. The test hangs on that wording: without a match, a missing
  // library would count as a failed removal and make ok false.
  if (!noLibrary) report.removals.push_back(std::move(table));
  for (const firewall::Removal& r : report.removals) report.ok = report.ok && r.result.ok();
  return report;
}

std::string renderFlush(const FlushReport& report, bool json) {
  std::string out;
  if (json) {
    control::JsonWriter w(out);
    w.array(true);
    for (const firewall::Removal& r : report.removals) {
      w.object().string("object", r.what).key("existed").boolean(r.existed);
      if (!r.result.ok()) w.string("error", r.result.error());
      w.end();
    }
    w.end();
    out += '\n';
    return out;
  }
  for (const firewall::Removal& r : report.removals) {
    if (!r.result.ok())
      out += "failed " + r.what + ": " + r.result.error() + "\n";
    else
      out += (r.existed ? "removed " : "no ") + r.what + "\n";
  }
  return out;
}

}  // namespace ctl
