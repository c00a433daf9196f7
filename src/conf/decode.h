// Inside the configuration module: what its checking half (check.cpp)
// takes from its reading half (decode.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "conf/conf.h"
#include "conf/filter.h"

namespace conf {

bool exists(const std::string& path);

// Opens a file the configuration consists of for reading, without waiting:
// a FIFO would hold the start until someone writes to it. -1 when it cannot
// be opened; *regular and *directory tell what it is (a directory opens but
// fails at its first read, as it always has).
int openInput(const std::string& path, bool* regular, bool* directory);

// Takes off white space at both ends: ASCII blanks and control spaces plus
// the Unicode space characters, so a list line pasted with a no-break space
// still strips.
std::string_view trimSpace(std::string_view s);

// Reads and decodes dir/config.xml; fails with the Fatal text of a file
// that cannot be read or a document that is refused.
common::Result<Decoded> decodeFile(const std::string& dir);

// A drop-in as read: what it gives decoded on its own, and each field
// element it gave, in document order, with its text, so that its rules
// can be laid over those of the same name element by element. list is
// kHoneypotList, kLogfileList, kBlockListList or kNotifyList, with the entry of that list the
// field is in, or -1 for a setting.
inline constexpr int kHoneypotList = 0, kLogfileList = 1, kBlockListList = 2, kNotifyList = 3;
struct GivenField {
  const SettingRow* row;
  int list;
  size_t entry;
  std::string text;
};
struct DropIn {
  Decoded decoded;
  std::vector<GivenField> given;
};

// Reads and decodes a drop-in at path; fails as decodeFile does, naming
// the file on both lines.
common::Result<DropIn> decodeDropIn(const std::string& path);

// Reads and decodes a filter file, as it is: fails with the Fatal text of
// a file that cannot be read, a document that is refused, an element that
// means nothing in a filter, or one that may come once given twice.
// Checking what it says is filter.cpp's.
common::Result<Filter> decodeFilterFile(const std::string& path);

}  // namespace conf
