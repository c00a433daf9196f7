/*
 * Checks and completes the fleet's settings and reads its credentials file. checkFleetSettings
 * goes through an enabled configuration from URLs and names to files, writes defaults into the
 * struct on the way and stops at the first failure. It calls loadCredentials only to test the
 * file's form and drops what was read. Checking, redacting and resolving URLs all go through
 * splitUrls, so they agree on what one entry is. URLs enter an error text only through
 * redactedUrls, because they may hold a password.
 */
#include "fleet/settings.h"

#include <netdb.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/address.h"
#include "common/io.h"
#include "common/text.h"
#include "logging/logging.h"

namespace fleet {

namespace {

constexpr const char* kDefaultUrl = "nats://127.0.0.1:4222";
constexpr size_t kMaxNode = 64;

std::string trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

// Stream and consumer names may not hold '.', wildcards or blanks.
bool isStreamName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The cast to unsigned char is required: isalnum is undefined for negative values other than
  // EOF, and a non-ASCII byte can be one.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

bool isSubject(std::string_view subject) {
  if (subject.empty() || subject.size() > 128) return false;
  // Length of the current word. A dot at length 0 refuses ".a" and "a..b", and the final test
  // refuses "a.". The wildcards '*' and '>' fall into the last branch.
  size_t token = 0;
  for (char c : subject) {
    if (c == '.') {
      if (token == 0) return false;
      token = 0;
    } else if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      ++token;
    } else {
      return false;
    }
  }
  return token > 0;
}

common::Status checkPrivateFile(const std::string& path, const char* what) {
  return common::checkPrivateFile(path, std::string("fleet ") + what + " " + logging::quote(path));
}

// For files that others may read, such as certificates and public keys; secrets go through
// checkPrivateFile instead.
common::Status checkReadableFile(const std::string& path, const char* what) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0)
    return common::fail(std::string("fleet ") + what + " " + logging::quote(path) + ": " +
                        common::errorText(errno));
  // A readable directory passes the test above, so the file type is checked separately. stat
  // follows symbolic links, so a link to a regular file is accepted.
  if (!S_ISREG(st.st_mode))
    return common::fail(std::string("fleet ") + what + " " + logging::quote(path) +
                        " is not a regular file");
  return {};
}

}  // namespace

// Empty entries inside the list are kept, so that checkFleetSettings can refuse them: "a,,b" gives
// three entries. A trailing comma adds none, since getline finds nothing after it: "a," gives one.
std::vector<std::string> splitUrls(const std::string& urls) {
  std::vector<std::string> out;
  std::stringstream in(urls);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(trim(part));
  return out;
}

std::string redactedUrls(const std::string& urls) {
  std::string out;
  for (const std::string& url : splitUrls(urls)) {
    if (!out.empty()) out += ",";
    out += common::withoutUserInfo(url);
  }
  return out;
}

namespace {

// The host of a URL: "nats://user:pw@host:4222", "host", "tls://[::1]:4222".
std::string urlHost(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const size_t at = url.find('@', start);
  if (at != std::string::npos) start = at + 1;
  // An IPv6 host is full of colons, so it is taken by its brackets before the search for ':' could
  // cut it short. An unclosed bracket gives an empty host.
  if (start < url.size() && url[start] == '[') {
    const size_t close = url.find(']', start);
    return close == std::string::npos ? "" : url.substr(start + 1, close - start - 1);
  }
  return url.substr(start, url.find_first_of(":/", start) - start);
}

}  // namespace

// Asks the system resolver, so it can block while names are looked up. Addresses keep the order in
// which they were first found; failed is appended to, not cleared.
std::vector<std::string> serverAddresses(const std::string& urls,
                                         std::vector<std::string>& failed) {
  std::vector<std::string> out;
  for (const std::string& url : splitUrls(urls)) {
    const std::string host = urlHost(url);
    addrinfo hints{};
    // With no socket type set, getaddrinfo would return each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // One host that does not resolve does not keep the others from being tried. On failure there
    // is no list to free.
    if (const int r = getaddrinfo(host.c_str(), nullptr, &hints, &found); r != 0) {
      failed.push_back(logging::quote(host) + ": " + gai_strerror(r));
      continue;
    }
    for (addrinfo* a = found; a; a = a->ai_next) {
      char text[NI_MAXHOST] = {};
      // NI_NUMERICHOST turns the address into text without a reverse lookup.
      if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST))
        continue;
      std::optional<std::string> ip = common::canonicalAddress(text);
      if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
    }
    freeaddrinfo(found);
  }
  return out;
}

// Dots are allowed, unlike in stream names, so a full host name fits; '_' is not.
bool isNodeName(std::string_view node) {
  if (node.empty() || node.size() > kMaxNode) return false;
  return std::all_of(node.begin(), node.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > 64) out += "...";
  return logging::quote(out);
}

// explicit_bzero is used because the compiler may drop a plain memset on memory that is about to
// be freed.
Credentials::~Credentials() {
  explicit_bzero(name.data(), name.size());
  explicit_bzero(secret.data(), secret.size());
}

common::Status loadCredentials(const std::string& path, Credentials& creds) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return common::fail("fleet credentials " + logging::quote(path) + ": " +
                        common::fileErrorText(errno));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string bad = "fleet credentials " + logging::quote(path) +
                          " must be a NATS .creds file or hold one line \"token TOKEN\" or "
                          "\"user NAME PASSWORD\"";
  // The content may be secret even when the form is wrong, so it is wiped before this and each
  // later return.
  if (content.size() > 65536) {
    explicit_bzero(content.data(), content.size());
    return common::fail(bad);
  }
  // For a NATS .creds file only the type is set; name and secret are not filled from it.
  if (content.find("-----BEGIN NATS USER JWT-----") != std::string::npos) {
    explicit_bzero(content.data(), content.size());
    creds.type = Credentials::Type::creds;
    return {};
  }
  std::string line;
  int lines = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string_view l(content.data() + pos, end - pos);
    pos = end + 1;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    const std::string t = trim(l);
    if (t.empty() || t[0] == '#') continue;
    ++lines;
    // Keeps the line as written, apart from a final '\r', so blanks at the end of a password
    // count. It must be a copy, as the view points into content, which is wiped after the loop.
    line = std::string(l);
  }
  explicit_bzero(content.data(), content.size());
  bool good = false;
  // No line or more than one falls through with good still false.
  if (lines != 1) {
  } else if (line.rfind("token ", 0) == 0 && line.size() > 6) {
    creds.type = Credentials::Type::token;
    creds.secret = line.substr(6);
    good = true;
  } else if (line.rfind("user ", 0) == 0) {
    // Only the first blank after the name splits: "user ann pw x" has it at 8, which gives the
    // name "ann" and the password "pw x". A blank at 5 would mean an empty name, one at the very
    // end an empty password.
    const size_t blank = line.find(' ', 5);
    if (blank != std::string::npos && blank != 5 && blank + 1 < line.size()) {
      creds.type = Credentials::Type::user;
      creds.name = line.substr(5, blank - 5);
      creds.secret = line.substr(blank + 1);
      good = true;
    }
  }
  explicit_bzero(line.data(), line.size());
  if (!good) return common::fail(bad);
  return {};
}

// Changes the settings as it goes, so after a failure the defaults filled in so far remain.
common::Status checkFleetSettings(FleetSettings& s) {
  if (!s.enable) return {};
  if (trim(s.url).empty()) s.url = kDefaultUrl;
  for (const std::string& url : splitUrls(s.url)) {
    if (url.empty())
      return common::fail("fleet url " + logging::quote(redactedUrls(s.url)) +
                          " holds an empty entry");
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return isspace(static_cast<unsigned char>(c)); }))
      return common::fail("fleet url " + logging::quote(redactedUrls(url)) + " holds a blank");
  }
  if (s.node.empty()) {
    // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts
    // it.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
      return common::fail("fleet node: no host name (" + common::errorText(errno) +
                          ") - set <node>");
    s.node = host;
    if (!isNodeName(s.node))
      return common::fail("fleet node: the host name " + printable(s.node) +
                          " is no node name (1 to 64 letters, digits, '-' and '.') - set <node>");
  } else if (!isNodeName(s.node)) {
    return common::fail("fleet node " + printable(s.node) +
                        " is no node name (1 to 64 letters, digits, '-' and '.')");
  }
  if (s.stream.empty()) s.stream = "ULVO";
  if (!isStreamName(s.stream))
    return common::fail("fleet stream " + printable(s.stream) +
                        " is no stream name (1 to 64 letters, digits, '-' and '_')");
  if (s.subject.empty()) s.subject = "ulvo.offences";
  if (!isSubject(s.subject))
    return common::fail("fleet subject " + printable(s.subject) +
                        " is no subject (words of letters, digits, '-' and '_' joined by '.')");
  if (!s.credentials.empty()) {
    if (common::Status r = checkPrivateFile(s.credentials, "credentials"); !r.ok()) return r;
    // Lives only in this block; its destructor wipes the secret as soon as the form is confirmed.
    Credentials creds;
    if (common::Status r = loadCredentials(s.credentials, creds); !r.ok()) return r;
  }
  if (!s.ca.empty())
    if (common::Status r = checkReadableFile(s.ca, "ca"); !r.ok()) return r;
  if (s.cert.empty() != s.key.empty())
    return common::fail("fleet cert and key go together: set both or neither");
  // The certificate is public and need only be readable; its key must be private.
  if (!s.cert.empty()) {
    if (common::Status r = checkReadableFile(s.cert, "cert"); !r.ok()) return r;
    if (common::Status r = checkPrivateFile(s.key, "key"); !r.ok()) return r;
  }
  if (s.signing) {
    if (s.signKey.empty() || s.nodeKeys.empty())
      return common::fail(
          "fleet signing needs <signkey> (this node's key, ulvoctl fleet-keygen makes one) and "
          "<nodekeys> (the trusted nodes' public keys)");
    if (common::Status r = checkPrivateFile(s.signKey, "signkey"); !r.ok()) return r;
    struct stat st {};
    // Records the key file's identity instead of its content: inode 42, 100 bytes, changed at
    // second 1700000000 and 5 nanoseconds give "42:100:1700000000.5". Replacing or editing the
    // file changes the text, so a comparison of settings notices a new key without holding the
    // secret.
    if (stat(s.signKey.c_str(), &st) == 0)
      s.signKeyFile = std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                      std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (common::Status r = checkReadableFile(s.nodeKeys, "nodekeys"); !r.ok()) return r;
    std::ifstream in(s.nodeKeys, std::ios::binary);
    s.nodeKeysRead.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (s.nodeLimit < 0)
    return common::fail("fleet nodelimit " + std::to_string(s.nodeLimit) +
                        " is negative (0: no limit)");
  if (s.buffer == 0) s.buffer = 10000;
  return {};
}

}  // namespace fleet
