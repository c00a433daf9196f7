// config.xml: the decoder on any bytes, then the checks on any values it
// lets through. An accepted configuration must hold what the daemon relies
// on afterwards.
#include "fuzz.h"
#include "myconfig/myconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<myconfig::Decoded> decoded = myconfig::decodeConfig(fuzz::text(data, size));
  if (!decoded) return 0;
  myconfig::Config* cfg = &decoded->config;
  myconfig::Notes notes;
  if (!myconfig::checkRules(*cfg, notes).ok()) return 0;
  for (const myconfig::HoneypotRule& rule : cfg->Honeypot) {
    if (!rule.Enable) continue;
    fuzz::check(!rule.Name.empty() && rule.Name.size() <= myconfig::kMaxRuleName,
                "honeypot rule name");
    fuzz::check(!rule.Bind.empty(), "honeypot bind");
  }
  for (const myconfig::LogfileRule& rule : cfg->LogMonitor) {
    if (!rule.Enable) continue;
    fuzz::check(!rule.Name.empty() && rule.Name.size() <= myconfig::kMaxRuleName, "log rule name");
    fuzz::check(rule.TimesMax >= 1, "timesmax below 1");
    fuzz::check(rule.Interval >= 1, "interval below 1");
    fuzz::check(rule.ErrorPattern && rule.ExcludePattern && rule.IPPattern, "uncompiled pattern");
  }
  return 0;
}
