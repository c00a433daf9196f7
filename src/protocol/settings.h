// The control socket's settings as the configuration gives them, the
// Debug line that names them, and the address check every ADDRESS
// argument passes. Shared by the daemon and ulvoctl, so it reaches
// nothing of the blocker or the fleet.
#pragma once

#include <string>
#include <string_view>

#include "conf/conf.h"
#include "protocol/protocol.h"

namespace control {

// <control><socket>PATH</socket><group>GROUP</group></control>
struct ControlSettings {
  std::string socket = kDefaultSocket;  // empty: no control socket
  std::string group;                    // optional: a group name (or gid) allowed besides root
};

// The socket path (the default when the configuration names none; empty
// when it turns the socket off) and the group.
ControlSettings controlSettings(const conf::Settings& settings);

// The settings line the daemon logs at Debug: Control socket "PATH" [group "GROUP"],
// or Control socket off.
std::string controlMessage(const ControlSettings& settings);

// Every ADDRESS argument passes this before anything else sees it: the
// check the blocker makes before an address may reach the firewall.
bool validControlAddress(std::string_view text);

}  // namespace control
