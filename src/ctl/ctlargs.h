// ulvoctl's command line: what to do, or the usage error to report.
#pragma once

#include <string>
#include <vector>

namespace ctl {

struct CtlArgs {
  enum class Kind { help, request, testRule, check, filters, version, flushFirewall, fleetKeygen };
  Kind kind = Kind::help;
  std::string socket;  // -s PATH; default kDefaultSocket
  bool json = false;
  std::string request;    // Kind::request: the request line, without "\n"
  std::string configDir;  // -c DIR; empty: the daemon's own search
  std::string rule;       // test-rule RULE
  std::string file;       // test-rule FILE, "-" for standard input; fleet-keygen FILE
  std::string node;       // fleet-keygen NODE
  bool lines = false;     // test-rule --lines
  bool suggest = false;   // check --suggest
};

struct CtlParse {
  CtlArgs args;
  std::string error;  // non-empty: a usage error (exit status 2)
};

// The arguments after the program name.
CtlParse parseCtlArgs(const std::vector<std::string>& argv);

std::string ctlUsage();

// What --version prints: "ulvoctl VERSION", the daemon's version.
std::string ctlVersion();

}  // namespace ctl
