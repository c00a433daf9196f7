// ulvoctl: talks to the running daemon over its control socket, or tries a
// rule and checks a configuration without one. Exit status 0 on success,
// 1 on a refused or failed request, 2 on a usage error.
#include <signal.h>

#include <string>
#include <vector>

#include "common/io.h"
#include "ctl/client.h"
#include "ctl/ctlargs.h"
#include "ctl/flush.h"
#include "ctl/keygen.h"
#include "ctl/offline.h"
#include "ctl/standalone.h"

namespace {

constexpr int kOut = 1;
constexpr int kErr = 2;

// Standard output in large writes: a rule test may print a million lines.
struct Output {
  // Holds text not yet written. Nothing flushes it on destruction, so the owner must call flush()
  // after the last add().
  std::string buf;
  void add(std::string_view s) {
    buf += s;
    // Checked after the append, so a piece is never split: 65,530 bytes held plus a 100-byte line
    // go out together as 65,630.
    if (buf.size() >= (1 << 16)) flush();
  }
  void flush() {
    common::writeAll(kOut, buf);
    buf.clear();
  }
};

int testRule(const ctl::CtlArgs& a) {
  Output out;
  bool started = false;  // the counted lines have begun (JSON: the array is open)
  // Safe to call repeatedly: only the first call emits the opening, so it precedes the first
  // counted line.
  auto start = [&] {
    if (!started) out.add(ctl::countedLinesStart(a.json));
    started = true;
  };
  // Stays empty without a.lines, so the pass reports no single lines.
  ctl::CountedLineSink sink;
  bool first = true;
  if (a.lines) {
    sink = [&](int64_t n, std::string_view line, size_t begin, size_t length) {
      start();
      out.add(ctl::renderCountedLine(n, line, begin, length, a.json, first));
      first = false;
    };
  }
  common::Result<ctl::RuleTestReport> result = ctl::runRuleTest(a.configDir, a.rule, a.file, sink);
  if (!result.ok()) {
    common::writeAll(kErr, result.error());
    return 1;
  }
  // If no line was counted the sink never ran, so the opening is still due before the report.
  if (a.lines) start();
  out.add(ctl::renderRuleTest(result.value(), a.json, a.lines));
  out.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket then fails with EPIPE instead of killing the process; set
  // before any output.
  signal(SIGPIPE, SIG_IGN);
  // With argc 0, skipping a program name would start the range past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ctl::CtlParse p = ctl::parseCtlArgs(args);
  if (!p.error.empty()) {
    common::writeAll(kErr, "ulvoctl: " + p.error + "\n\n" + ctl::ctlUsage());
    return 2;
  }
  const ctl::CtlArgs& a = p.args;
  switch (a.kind) {
    case ctl::CtlArgs::Kind::help: common::writeAll(kOut, ctl::ctlUsage()); return 0;
    case ctl::CtlArgs::Kind::version: common::writeAll(kOut, ctl::ctlVersion()); return 0;
    case ctl::CtlArgs::Kind::testRule: return testRule(a);
    case ctl::CtlArgs::Kind::check: {
      if (a.suggest) {
        common::writeAll(kOut, ctl::runSuggest(a.configDir));
        return 0;
      }
      ctl::CheckReport r = ctl::runCheck(a.configDir);
      common::writeAll(kOut, ctl::renderCheck(r, a.json));
      // The report goes to standard output either way; only the exit status tells a script that
      // the daemon would not start.
      return r.wouldStart ? 0 : 1;
    }
    case ctl::CtlArgs::Kind::filters: {
      ctl::FilterList l = ctl::runFilters(a.configDir);
      common::writeAll(kOut, ctl::renderFilters(l, a.json));
      return l.errors.empty() ? 0 : 1;
    }
    case ctl::CtlArgs::Kind::flushFirewall: {
      ctl::FlushReport r = ctl::flushFirewall();
      common::writeAll(kOut, ctl::renderFlush(r, a.json));
      return r.ok ? 0 : 1;
    }
    case ctl::CtlArgs::Kind::fleetKeygen: {
      ctl::KeygenReport r = ctl::fleetKeygen(a.node, a.file);
      // Errors go to standard error, so redirected standard output never receives one in place of
      // the line.
      common::writeAll(r.ok ? kOut : kErr, r.ok ? r.line : "ulvoctl: " + r.error + "\n");
      return r.ok ? 0 : 1;
    }
    // The only kind that leaves the switch, and so reaches the socket exchange below.
    case ctl::CtlArgs::Kind::request: break;
  }
  ctl::ExchangeResult r = ctl::exchange(a.socket, a.request, kOut);
  if (!r.ok) {
    common::writeAll(kErr, "ulvoctl: " + r.error + "\n");
    return 1;
  }
  return 0;
}
