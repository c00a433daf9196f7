// Signed fleet messages: every node holds an Ed25519 key pair (libsodium),
// every receiver a file of the nodes it trusts with their public keys. A
// node signs the text of each offence together with the subject it goes on
// and a stamp (its start time and a running number), so that neither a
// server nor another client can forge a node, move a message to another
// node's subject or replay it unseen.
//
// Files:
//   secret key   one line "ulvo-ed25519-secret BASE64" (mode 0600 or
//                stricter), made by "ulvoctl fleet-keygen"
//   trusted      one node a line: "NODE PUBLICKEY [unban]", '#' comments;
//                "unban" lets that node's unbans through
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "common/result.h"
#include "fleet/offence.h"

namespace fleet {

// The key pair of this node; the secret is wiped when it goes.
struct SecretKey {
  std::array<unsigned char, 64> secret{};
  std::string publicText;  // base64 of the public key, as the trusted file writes it
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey();
};

struct TrustedNode {
  std::array<unsigned char, 32> key{};
  bool unban = false;
};
using TrustedNodes = std::map<std::string, TrustedNode>;

// These need libsodium acquired (fleet/sodiumlib.h).

// Reads the secret key file; errors name the file, never its content.
common::Status loadSecretKey(const std::string& path, SecretKey& key);

// Makes a new key pair and writes the secret to path (a new file, mode
// 0600; an existing file is never replaced). Gives the public key text.
common::Result<std::string> makeKeyPair(const std::string& path);

// Reads the trusted nodes file: "PATH line N: why" for the first bad line.
common::Result<TrustedNodes> loadTrustedNodes(const std::string& path);

// The text a signature covers: the offence's fields, its stamp and the
// subject it travels on, one to a line.
std::string signedText(const Offence& offence, const std::string& subject);

// The base64 signature of an offence on its subject.
std::string sign(const SecretKey& key, const Offence& offence, const std::string& subject);

// Whether signature (base64, as sign gives it) is key's over the offence on
// the subject.
bool verify(const TrustedNode& node, const Offence& offence, const std::string& subject);

// A stamp "EPOCH-NUMBER" split; false when it is none.
bool parseStamp(const std::string& stamp, int64_t* epoch, uint64_t* number);

}  // namespace fleet
