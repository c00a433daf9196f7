// ulvoctl: talks to the running daemon over its control socket, or tries a
// rule and checks a configuration without one. Exit status 0 on success,
// 1 on a refused or failed request, 2 on a usage error.
#include <signal.h>

#include <string>
#include <vector>

#include "common/io.h"
#include "control/client.h"
#include "control/ctlargs.h"
#include "control/offline.h"
#include "ctl/standalone.h"

namespace {

constexpr int kOut = 1;
constexpr int kErr = 2;

// Standard output in large writes: a rule test may print a million lines.
struct Output {
  std::string buf;
  void add(std::string_view s) {
    buf += s;
    if (buf.size() >= (1 << 16)) flush();
  }
  void flush() {
    common::writeAll(kOut, buf);
    buf.clear();
  }
};

int testRule(const control::CtlArgs& a) {
  Output out;
  bool started = false;  // the counted lines have begun (JSON: the array is open)
  auto start = [&] {
    if (!started) out.add(control::countedLinesStart(a.json));
    started = true;
  };
  ctl::CountedLineSink sink;
  bool first = true;
  if (a.lines) {
    sink = [&](int64_t n, std::string_view line, size_t begin, size_t length) {
      start();
      out.add(control::renderCountedLine(n, line, begin, length, a.json, first));
      first = false;
    };
  }
  common::Result<control::RuleTestReport> result =
      ctl::runRuleTest(a.configDir, a.rule, a.file, sink);
  if (!result.ok()) {
    common::writeAll(kErr, result.error());
    return 1;
  }
  if (a.lines) start();
  out.add(control::renderRuleTest(result.value(), a.json, a.lines));
  out.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  control::CtlParse p = control::parseCtlArgs(args);
  if (!p.error.empty()) {
    common::writeAll(kErr, "ulvoctl: " + p.error + "\n\n" + control::ctlUsage());
    return 2;
  }
  const control::CtlArgs& a = p.args;
  switch (a.kind) {
    case control::CtlArgs::Kind::help: common::writeAll(kOut, control::ctlUsage()); return 0;
    case control::CtlArgs::Kind::testRule: return testRule(a);
    case control::CtlArgs::Kind::check: {
      if (a.suggest) {
        common::writeAll(kOut, ctl::runSuggest(a.configDir));
        return 0;
      }
      control::CheckReport r = ctl::runCheck(a.configDir);
      common::writeAll(kOut, control::renderCheck(r, a.json));
      return r.wouldStart ? 0 : 1;
    }
    case control::CtlArgs::Kind::filters: {
      control::FilterList l = ctl::runFilters(a.configDir);
      common::writeAll(kOut, control::renderFilters(l, a.json));
      return l.errors.empty() ? 0 : 1;
    }
    case control::CtlArgs::Kind::request: break;
  }
  control::ExchangeResult r = control::exchange(a.socket, a.request, kOut);
  if (!r.ok) {
    common::writeAll(kErr, "ulvoctl: " + r.error + "\n");
    return 1;
  }
  return 0;
}
