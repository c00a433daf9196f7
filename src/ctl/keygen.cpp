/*
 * Checks the node name, holds the sodium library just for the making of the key pair, and returns
 * either the node's public line or one error.
 */
#include "ctl/keygen.h"

#include "fleet/settings.h"
#include "fleet/signing.h"
#include "fleet/sodiumlib.h"

namespace ctl {

KeygenReport fleetKeygen(const std::string& node, const std::string& path) {
  KeygenReport r;
  if (!fleet::isNodeName(node)) {
    r.error = "fleet-keygen: " + fleet::printable(node) +
              " is no node name (1 to 64 letters, digits, '-' and '.')";
    return r;
  }
  if (common::Status loaded = fleet::sodiumlib::acquire(); !loaded.ok()) {
    r.error = "fleet-keygen: " + loaded.error();
    return r;
  }
  common::Result<std::string> pub = fleet::makeKeyPair(path);
  // Released before the result is looked at, so the failing path gives the library back too.
  fleet::sodiumlib::release();
  if (!pub.ok()) {
    r.error = "fleet-keygen: " + pub.error();
    return r;
  }
  r.ok = true;
  r.line = node + " " + pub.value() + "\n";
  return r;
}

}  // namespace ctl
