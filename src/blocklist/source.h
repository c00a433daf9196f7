// Where a block list's text comes from: its source (a local file, or an
// http(s):// URL through common/curllib.h, asked conditionally with what
// the copy held says), and the last good copy kept under the state
// directory (NAME.list, NAME.meta), so a restart without network still
// blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/result.h"
#include "conf/conf.h"

namespace blocklist {

struct Copy {
  std::string text;
  std::string etag;          // URL sources; empty: none given
  std::string lastModified;  // likewise
};

struct Limits {
  size_t maxBytes = 32 * 1024 * 1024;
  std::chrono::seconds timeout{60};
};

bool isUrl(const std::string& source);

// The source's text now; notModified (and no text) when the server says
// so or a file's text is held's. Fails with a short reason: "cannot read
// /x: No such file or directory", "larger than N bytes", "HTTP status 500".
struct Fetched {
  bool notModified = false;
  Copy copy;
};
common::Result<Fetched> fetch(const conf::BlockList& list, const Copy* held, const Limits& limits);

// The copy kept in dir for the list, or nullopt.
std::optional<Copy> readCopy(const std::string& dir, const std::string& name);
// Written beside and renamed over, so a crash leaves the old copy or the new.
common::Status writeCopy(const std::string& dir, const std::string& name, const Copy& copy);
void removeCopy(const std::string& dir, const std::string& name);

}  // namespace blocklist
