// The fleet's settings and credentials: <fleet> of config.xml checked and
// completed, and the credentials file read. Needs no NATS client, so the
// configuration loader and ulvoctl use it without one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace fleet {

// <fleet> in config.xml's settings. checkFleetSettings fills the defaults.
struct FleetSettings {
  bool enable = false;
  std::string url;          // one or more NATS URLs, comma-separated; default nats://127.0.0.1:4222
  std::string credentials;  // file: a NATS .creds file, or one line "token TOKEN" or
                            // "user NAME PASSWORD" (blank and '#' lines aside);
                            // mode 0600 or stricter; empty: no credentials
  std::string ca;           // TLS: certificate authority file (turns TLS on)
  std::string cert, key;    // TLS: client certificate and its key (mode 0600), both or neither
  std::string stream = "ULVO";            // created if missing
  std::string subject = "ulvo.offences";  // the stream's subject for offences
  std::string node;                       // this host's name in the fleet; default: the host name
  // Received unbans lift blocks that came from the fleet; off, they are
  // only logged. Never a block the host's own detectors made.
  bool acceptUnban = false;
  // Signed messages (fleet/signing.h): this node signs with signkey and
  // sends on SUBJECT.NODE; it accepts only messages signed by a node of
  // nodekeys on that node's own subject. Off: as fleets without keys.
  bool signing = false;
  std::string signKey;       // this node's secret key file (mode 0600)
  std::string signKeyFile;   // its inode, size and time as checkFleetSettings saw them
  std::string nodeKeys;      // the trusted nodes and their public keys
  std::string nodeKeysRead;  // that file as checkFleetSettings read it, so a reload sees a change
  // Offences accepted from one node a minute; beyond, dropped. 0: no limit.
  int64_t nodeLimit = 6000;
  size_t buffer = 10000;  // offences kept while NATS is out of reach (not in config.xml)
};

// Checks the settings of an enabled fleet and fills in the defaults.
// Settings with enable false are left alone. Node names are 1 to 64
// letters, digits, '-' and '.'; the credentials and key files must be
// regular files not accessible to group or others. The error texts never
// carry a file's content.
common::Status checkFleetSettings(FleetSettings& settings);

// What the credentials file holds; the secrets are wiped when it goes.
struct Credentials {
  enum class Type { creds, token, user } type = Type::token;
  std::string name;
  std::string secret;
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();
};

// Reads the credentials file into creds. The errors name the file and the
// expected form, never a line of it.
common::Status loadCredentials(const std::string& path, Credentials& creds);

// The URLs of a url setting, each trimmed.
std::vector<std::string> splitUrls(const std::string& urls);

// The URLs without any user or password in them, for log lines.
std::string redactedUrls(const std::string& urls);

// The addresses the hosts of the URLs resolve to now, canonical; failed
// gets one text per host that does not resolve.
std::vector<std::string> serverAddresses(const std::string& urls, std::vector<std::string>& failed);

// 1 to 64 letters, digits, '-' and '.'.
bool isNodeName(std::string_view node);

// A field's text as a log line may show it, in quotes: printable ASCII, at
// most 64 bytes. Received fields are anybody's text.
std::string printable(std::string_view text);

}  // namespace fleet
