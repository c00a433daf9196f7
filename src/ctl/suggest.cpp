#include "ctl/suggest.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/journalmatch.h"
#include "monitor/journal.h"

namespace ctl {

namespace {

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the journal holds an entry the matches select: the reader then
// stands on the last one.
bool journalHasEntries(const std::string& journal, const std::string& journalDir) {
  common::Result<common::JournalMatches> matches = common::parseJournalMatches(journal);
  if (!matches.ok()) return false;
  monitor::Journal j;
  return j.open(matches.value(), journalDir).ok() && !j.cursor().empty();
}

// A comment's text: "--" may not appear in one.
std::string commentText(std::string text) {
  for (size_t at; (at = text.find("--")) != std::string::npos;) text.replace(at, 2, "- ");
  return text;
}

// The element's text with the characters XML reserves escaped.
std::string xmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

// An opt-in variant (NAME-aggressive) widens NAME: offered beside it, a
// line both count would count twice, so it is only named.
const std::string kVariantSuffix = "-aggressive";

bool isVariant(const std::string& name) {
  return name.size() > kVariantSuffix.size() && name.ends_with(kVariantSuffix);
}

}  // namespace

std::string suggestRules(const std::vector<conf::Filter>& filters,
                         const std::set<std::string>& enabled, const std::string& journalDir) {
  std::string out;
  size_t fits = 0;
  for (const conf::Filter& f : filters) {
    std::vector<std::string> seen;
    bool viaJournal = false, logExists = false;
    if (!f.Journal.empty() && journalHasEntries(f.Journal, journalDir)) {
      viaJournal = true;
      seen.push_back("the journal has entries for " + f.Journal);
    }
    if (!f.LogPath.empty() && regularFile(f.LogPath)) {
      logExists = true;
      seen.push_back(f.LogPath + " exists");
    }
    for (const std::string& program : f.Programs)
      if (::access(program.c_str(), X_OK) == 0) seen.push_back(program + " is installed");
    if (seen.empty()) continue;
    ++fits;
    std::string why;
    for (const std::string& s : seen) why += (why.empty() ? "" : ", ") + s;
    out += "<!-- " + commentText(f.Name + ": " + f.Service + ", " + f.Log + " (" + why + ")");
    if (enabled.count(f.Name)) {
      out += commentText("; already enabled in config.xml") + " -->\n";
      continue;
    }
    if (isVariant(f.Name)) {
      const std::string base = f.Name.substr(0, f.Name.size() - kVariantSuffix.size());
      out += commentText("; an opt-in variant of " + base + ", to enable in its place") + " -->\n";
      continue;
    }
    // The journal where it has entries or the log file is missing, else the file.
    const bool journal = !f.Journal.empty() && (viaJournal || !logExists);
    const bool ready = journal || logExists;
    if (!ready) out += commentText("; enable it once " + f.LogPath + " exists");
    out += " -->\n<logfilerule>\n  <filter>" + f.Name + "</filter>\n";
    out += journal ? "  <journal>" + xmlText(f.Journal) + "</journal>\n"
                   : "  <logpath>" + xmlText(f.LogPath) + "</logpath>\n";
    out += "  <timesmax>5</timesmax>\n  <interval>5</interval>\n  <findtime>600</findtime>\n";
    out += std::string("  <enable>") + (ready ? "true" : "false") + "</enable>\n</logfilerule>\n";
  }
  if (fits == 0) out += "<!-- no filter fits this host -->\n";
  return out;
}

}  // namespace ctl
