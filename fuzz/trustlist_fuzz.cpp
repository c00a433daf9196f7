// A trust list: any bytes as trusted-ip.txt, joined and compiled as the
// load does.
#include "common/pattern.h"
#include "conf/conf.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file;
  conf::Notes notes;
  common::Result<conf::TrustList> list =
      conf::trustListPattern(file.write(fuzz::text(data, size)), notes);
  fuzz::check(list.ok(), "a readable list gave an error");
  if (!list.ok()) return 0;
  fuzz::check(list->pattern.find('\n') == std::string::npos, "a line end inside the pattern");
  fuzz::check(list->pattern.size() <= size, "the pattern is longer than the list");
  (void)common::compilePattern(list->pattern);
  return 0;
}
