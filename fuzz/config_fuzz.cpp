// config.xml: the decoder on any bytes, then the checks on any values it
// lets through. An accepted configuration must hold what the daemon relies
// on afterwards.
#include "conf/conf.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<conf::Decoded> decoded = conf::decodeConfig(fuzz::text(data, size));
  if (!decoded) return 0;
  conf::Config* cfg = &decoded->config;
  conf::Notes notes;
  if (!conf::checkRules(*cfg, notes).ok()) return 0;
  for (const conf::HoneypotRule& rule : cfg->Honeypot) {
    if (!rule.Enable) continue;
    fuzz::check(!rule.Name.empty() && rule.Name.size() <= conf::kMaxRuleName, "honeypot rule name");
    fuzz::check(!rule.Bind.empty(), "honeypot bind");
  }
  for (const conf::LogfileRule& rule : cfg->LogMonitor) {
    if (!rule.Enable) continue;
    fuzz::check(!rule.Name.empty() && rule.Name.size() <= conf::kMaxRuleName, "log rule name");
    fuzz::check(rule.TimesMax >= 1, "timesmax below 1");
    fuzz::check(rule.Interval >= 1, "interval below 1");
    fuzz::check(rule.ErrorPattern && rule.ExcludePattern && rule.IPPattern, "uncompiled pattern");
  }
  return 0;
}
