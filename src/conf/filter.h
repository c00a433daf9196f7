// Filters: the patterns for one log of one service, in a file of their own
// (NAME.xml, filters/README describes it), so that a package update can
// follow a log format change without touching config.xml. A log rule takes
// one with <filter>NAME</filter>; what the rule gives itself wins. Names
// are looked up in CONFIGDIR/filters, then in the installed directory.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "conf/conf.h"

namespace conf {

struct Filter {
  std::string Name;         // the file's name without ".xml"
  std::string Path;         // the file it was read from
  std::string Service;      // one line each
  std::string Log;          //
  std::string Description;  //
  std::string LogPath;      // the usual log path; may be empty
  std::string Journal;      // the usual journal matches; may be empty
  // Programs whose presence says the service is installed (check --suggest).
  std::vector<std::string> Programs;
  // The filter this one widens (an opt-in variant counts what it does and
  // more); empty for a filter of its own.
  std::string VariantOf;
  // The programs and versions its patterns were taken from, one line each.
  std::vector<std::string> Versions;
  std::vector<std::string> Errors;  // alternatives, at least one
  std::string Exclude;              // may be empty
  std::string IP;                   // its first group is the address
};

// The directory the package installs the filters into, compiled in;
// ULVO_FILTER_DIR in the environment stands for it, so that the tests never
// read a host's installed filters.
const char* installedFilterDir();

// Where filters are looked up for the configuration directory dir, in
// this order: dir/filters, then the installed directory.
std::vector<std::string> filterDirs(const std::string& dir);

// A filter name: lower-case letters, digits and "-", not empty.
bool validFilterName(const std::string& name);

// Reads and checks one filter file: the one-line texts given, every
// pattern compiles, the IP pattern has a group, the journal matches parse.
// Fails with the Fatal text naming the file and what is wrong.
common::Result<Filter> readFilter(const std::string& path);

// The filter NAME from the first directory that has NAME.xml. Fails with
// the Fatal text of an unknown name, naming every directory searched, or of
// the file found.
common::Result<Filter> findFilter(const std::string& name, const std::vector<std::string>& dirs);

// Every filter of the directories, by name; a name found in an earlier
// directory hides the same name in a later one. Files that fail to read
// are listed in errors, with their Fatal text.
std::vector<Filter> listFilters(const std::vector<std::string>& dirs,
                                std::vector<std::string>* errors);

// The error pattern of the alternatives: "(?:A)|(?:B)|...", A alone for one.
std::string joinedErrors(const std::vector<std::string>& errors);

// Fills in from the rule's filter what the rule does not give itself:
// name, error, exclude, ip, and when the rule has neither logpath nor
// journal, the filter's journal when it has one, else its logpath. A rule
// without a filter is left as it is. Fails with the Fatal text of an
// unknown or broken filter.
common::Status applyFilter(LogfileRule& rule, const std::vector<std::string>& dirs);

}  // namespace conf
