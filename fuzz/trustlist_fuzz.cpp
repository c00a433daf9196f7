// A trust list: any bytes as trusted-ip.txt, joined and compiled as the
// load does.
#include <unistd.h>

#include "common/pattern.h"
#include "fuzz.h"
#include "myconfig/myconfig.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The list's echo goes to standard output; libFuzzer reports on standard error.
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::MemFile file;
  myconfig::TrustList list =
      myconfig::trustListPattern(file.write(fuzz::text(data, size)), fuzz::silent());
  fuzz::check(list.error.empty(), "a readable list gave an error");
  fuzz::check(list.pattern.find('\n') == std::string::npos, "a line end inside the pattern");
  fuzz::check(list.pattern.size() <= size, "the pattern is longer than the list");
  common::compilePattern(list.pattern);
  return 0;
}
