// Runs a firewall program: a fixed argument vector, no shell, no PATH
// search, standard streams on /dev/null (or input on standard input), and
// a time limit after which the program is killed. The step fails unless
// the program ran and exited with status 0.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/firewall.h"

namespace firewall {

// A firewall program that does not finish within this time is killed: a
// hung program must not stop all blocking without a word.
inline constexpr std::chrono::seconds kCommandTimeout{30};

// Error texts: "exit status 1", "signal: killed", "fork/exec PROGRAM: no
// such file or directory", "timed out after 30 s". output, when given,
// receives what the program wrote on its standard output.
Result runCommand(const std::string& program, const std::vector<std::string>& args,
                  std::string_view input = {}, std::chrono::milliseconds timeout = kCommandTimeout,
                  std::string* output = nullptr);

}  // namespace firewall
