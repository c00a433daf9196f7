/*
 * Lets a receiver check which node sent an offence. The sender signs a text built from the offence
 * and its subject; the receiver builds the same text again and checks the signature with the key
 * it holds for that node, so sign and verify both go through signedText. makeKeyPair writes the
 * file loadSecretKey reads back, and both produce the public key text that loadTrustedNodes
 * decodes. sodiumlib::acquire must have succeeded before a call that encodes, decodes, signs or
 * verifies.
 */
#include "fleet/signing.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/io.h"
#include "fleet/settings.h"
#include "fleet/sodiumlib.h"
#include "logging/logging.h"

namespace fleet {

namespace {

constexpr const char* kSecretTag = "ulvo-ed25519-secret ";
constexpr size_t kMaxFile = 1 << 20;  // a trusted file of thousands of nodes fits

// The encoded length counts the terminating NUL: 32 bytes need 45, which leaves 44 characters, and
// 64 bytes leave 88.
std::string base64(const unsigned char* bytes, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodiumlib::api().sodium_bin2base64(out.data(), out.size(), bytes, n,
                                     sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Exactly n bytes from base64 text, or false.
bool unbase64(const std::string& text, unsigned char* out, size_t n) {
  size_t len = 0;
  const char* end = nullptr;
  // With end given, libsodium returns 0 even when it stops at a character outside the alphabet. So
  // len refuses a key that is too short and end refuses text left over, while too many bytes fail
  // the call itself. On false, out may be partly written.
  if (sodiumlib::api().sodium_base642bin(out, n, text.data(), text.size(), nullptr, &len, &end,
                                         sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  return len == n && end == text.data() + text.size();
}

std::string trimmed(std::string_view l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t'))
    l.remove_suffix(1);
  while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
  return std::string(l);
}

common::Result<std::string> readSmall(const std::string& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return common::fail(std::string("fleet ") + what + " " + logging::quote(path) + ": " +
                        common::fileErrorText(errno));
  std::string content;
  // One byte more than the limit is asked for: a file of 1048576 bytes passes, a longer one fills
  // the extra byte and is refused.
  content.resize(kMaxFile + 1);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(in.gcount()));
  if (content.size() > kMaxFile)
    return common::fail(std::string("fleet ") + what + " " + logging::quote(path) +
                        " is larger than 1 MiB");
  return content;
}

}  // namespace

SecretKey::~SecretKey() { explicit_bzero(secret.data(), secret.size()); }

common::Status loadSecretKey(const std::string& path, SecretKey& key) {
  common::Result<std::string> content = readSmall(path, "signkey");
  if (!content.ok()) return common::fail(content.error());
  std::string& text = content.value();
  const std::string line = trimmed(text.substr(0, text.find('\n')));
  // The tag is tested first because substr would throw on a line shorter than the tag.
  const bool good = line.rfind(kSecretTag, 0) == 0 &&
                    unbase64(line.substr(strlen(kSecretTag)), key.secret.data(), key.secret.size());
  explicit_bzero(text.data(), text.size());
  std::string wipe = line;
  explicit_bzero(wipe.data(), wipe.size());
  if (!good)
    return common::fail("fleet signkey " + logging::quote(path) +
                        " must hold one line \"ulvo-ed25519-secret KEY\" (ulvoctl fleet-keygen "
                        "makes one)");
  std::array<unsigned char, 32> pub{};
  sodiumlib::api().crypto_sign_ed25519_sk_to_pk(pub.data(), key.secret.data());
  key.publicText = base64(pub.data(), pub.size());
  return {};
}

common::Result<std::string> makeKeyPair(const std::string& path) {
  SecretKey key;
  std::array<unsigned char, 32> pub{};
  if (sodiumlib::api().crypto_sign_keypair(pub.data(), key.secret.data()) != 0)
    return common::fail("cannot make a key pair");
  // O_EXCL makes open fail on an existing path, and the mode is given at creation, so there is no
  // moment when others could read the secret.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return common::fail(logging::quote(path) + ": " + common::errorText(errno));
  std::string line = kSecretTag + base64(key.secret.data(), key.secret.size()) + "\n";
  const int err = common::writeAll(fd, line);
  explicit_bzero(line.data(), line.size());
  if (close(fd) != 0 && err == 0)
    return common::fail(logging::quote(path) + ": " + common::errorText(errno));
  if (err != 0) {
    // A half-written key left behind would make the next try fail on O_EXCL.
    unlink(path.c_str());
    return common::fail(logging::quote(path) + ": " + common::errorText(err));
  }
  return base64(pub.data(), pub.size());
}

common::Result<TrustedNodes> loadTrustedNodes(const std::string& path) {
  common::Result<std::string> content = readSmall(path, "nodekeys");
  if (!content.ok()) return common::fail(content.error());
  TrustedNodes nodes;
  std::istringstream in(content.value());
  std::string raw;
  for (int number = 1; std::getline(in, raw); ++number) {
    const std::string line = trimmed(raw);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string node, key, flag, more;
    // Missing words stay empty, so a line with just a node fails at the key, whose 0 bytes are not
    // 32. A '#' later in the line starts no comment: "web1 KEY # note" stops at the unknown word
    // "#".
    fields >> node >> key >> flag >> more;
    auto bad = [&](const std::string& why) {
      return common::fail("fleet nodekeys " + logging::quote(path) + " line " +
                          std::to_string(number) + ": " + why);
    };
    if (!isNodeName(node)) return bad("no node name at the start");
    TrustedNode trusted;
    if (!unbase64(key, trusted.key.data(), trusted.key.size()))
      return bad("no public key after the node (ulvoctl fleet-keygen prints one)");
    if (!flag.empty() && flag != "unban") return bad("unknown word " + printable(flag));
    if (!more.empty()) return bad("more than \"NODE KEY [unban]\"");
    trusted.unban = flag == "unban";
    // emplace keeps the first entry and gives false for a second, so a later line cannot quietly
    // change a node's key or its unban.
    if (!nodes.emplace(node, trusted).second) return bad("node " + node + " given twice");
  }
  return nodes;
}

// Sender and receiver must build identical bytes: after a change of field, order or separator,
// nodes that still build the former text fail each other's checks. The signature is not part of
// the text, so verify can pass the offence as received.
std::string signedText(const Offence& o, const std::string& subject) {
  return std::string("ulvo-offence-1\n") + subject + "\n" + kindText(o.kind) + "\n" + o.node +
         "\n" + o.address + "\n" + o.rule + "\n" + std::to_string(o.time) + "\n" +
         std::to_string(o.counter) + "\n" + o.stamp;
}

std::string sign(const SecretKey& key, const Offence& offence, const std::string& subject) {
  const std::string text = signedText(offence, subject);
  std::array<unsigned char, 64> sig{};
  sodiumlib::api().crypto_sign_detached(sig.data(), nullptr,
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        text.size(), key.secret.data());
  return base64(sig.data(), sig.size());
}

// False means a signature that does not decode to 64 bytes as well as one that does not fit.
// node.unban and the age of the stamp play no part in the result.
bool verify(const TrustedNode& node, const Offence& offence, const std::string& subject) {
  std::array<unsigned char, 64> sig{};
  if (!unbase64(offence.signature, sig.data(), sig.size())) return false;
  const std::string text = signedText(offence, subject);
  return sodiumlib::api().crypto_sign_verify_detached(
             sig.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
             node.key.data()) == 0;
}

// "1700000000-42" gives 1700000000 and 42. Both halves must be read to their end, so "17x-4" fails
// at the x, and a number too large for its type fails through the error code. Use the outputs only
// after true: *epoch may be set before the second half fails.
bool parseStamp(const std::string& stamp, int64_t* epoch, uint64_t* number) {
  const size_t dash = stamp.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == stamp.size()) return false;
  const char* b = stamp.data();
  const char* e = b + stamp.size();
  auto [p1, ec1] = std::from_chars(b, b + dash, *epoch);
  if (ec1 != std::errc() || p1 != b + dash || *epoch < 0) return false;
  auto [p2, ec2] = std::from_chars(b + dash + 1, e, *number);
  return ec2 == std::errc() && p2 == e;
}

}  // namespace fleet
