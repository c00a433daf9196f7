/*
 * Derives the control socket's path and group from the configuration, words them for the log, and
 * checks address arguments.
 */
#include "protocol/settings.h"

#include "common/address.h"

namespace control {

ControlSettings controlSettings(const conf::Settings& settings) {
  // Only an absent path gets the default; an empty one is kept and means off.
  return ControlSettings{settings.ControlSocket.value_or(kDefaultSocket), settings.ControlGroup};
}

std::string controlMessage(const ControlSettings& settings) {
  if (settings.socket.empty()) return "Control socket off";
  std::string m = "Control socket " + logging::quote(settings.socket);
  if (!settings.group.empty()) m += " group " + logging::quote(settings.group);
  return m;
}

bool validControlAddress(std::string_view text) {
  // Passing either test is enough.
  return common::canonicalAddress(text) || common::isFirewallSource(text);
}

}  // namespace control
