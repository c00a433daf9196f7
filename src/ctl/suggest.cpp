#include "ctl/suggest.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/journalmatch.h"
#include "monitor/source.h"

namespace ctl {

namespace {

bool regularFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the journal holds an entry the matches select.
bool journalHasEntries(const std::string& journal, const std::string& journalDir) {
  common::Result<common::JournalMatches> matches = common::parseJournalMatches(journal);
  return matches.ok() && monitor::journalHasEntries(matches.value(), journalDir);
}

// A comment's text: "--" may not appear in one.
std::string commentText(std::string text) {
  // Each replacement removes one hyphen, so the loop ends, and searching from the start again
  // catches longer runs: "---" becomes "- -".
  for (size_t at; (at = text.find("--")) != std::string::npos;) text.replace(at, 2, "- ");
  return text;
}

// The element's text with the characters XML reserves escaped.
std::string xmlText(const std::string& text) {
  // Enough for text between tags, where ">" may stand as it is; an attribute value would need its
  // quotes escaped too.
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

// The filter f widens: its <variantof>, else the name before "-aggressive";
// "" for a filter of its own.
std::string variantBase(const conf::Filter& f) {
  if (!f.VariantOf.empty()) return f.VariantOf;
  if (f.Name.size() > kVariantSuffix.size() && f.Name.ends_with(kVariantSuffix))
    return f.Name.substr(0, f.Name.size() - kVariantSuffix.size());
  return "";
}

// A filter of its own whose description ends "(opt-in)" counts what a
// forged source can cause (named-refused): only named, with its reason.
bool isOptIn(const conf::Filter& f) { return f.Description.ends_with("(opt-in)"); }

// The rule for a filter that is not enabled yet: with the filter's journal
// and its log file when it names both, so that it reads whichever this
// host has; else the one that serves. ready: something to read now.
std::string ruleFor(const conf::Filter& f, bool viaJournal, bool logExists) {
  const bool both = !f.Journal.empty() && !f.LogPath.empty();
  const bool journal = !f.Journal.empty() && (viaJournal || !logExists);
  const bool ready = viaJournal || logExists || (journal && !both);
  std::string out;
  if (both && ready)
    out += commentText("; it would read " +
                       (viaJournal ? "the journal (" + f.Journal + ")" : f.LogPath));
  if (!ready)
    out += commentText("; enable it once " + f.LogPath + " exists" +
                       (both ? " or the journal has entries for " + f.Journal : ""));
  out += " -->\n<logfilerule>\n  <filter>" + f.Name + "</filter>\n";
  if (journal || both) out += "  <journal>" + xmlText(f.Journal) + "</journal>\n";
  if (!journal || both) out += "  <logpath>" + xmlText(f.LogPath) + "</logpath>\n";
  out += "  <timesmax>5</timesmax>\n  <interval>5</interval>\n  <findtime>600</findtime>\n";
  out += std::string("  <enable>") + (ready ? "true" : "false") + "</enable>\n</logfilerule>\n";
  return out;
}

}  // namespace

std::string suggestRules(const std::vector<conf::Filter>& filters,
                         const std::map<std::string, std::string>& enabled,
                         const std::string& journalDir) {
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
    if (auto it = enabled.find(f.Name); it != enabled.end()) {
      out += commentText("; already enabled in config.xml, " + it->second) + " -->\n";
      continue;
    }
    if (const std::string base = variantBase(f); !base.empty()) {
      out += commentText("; an opt-in variant of " + base + ", to enable in its place") + " -->\n";
      continue;
    }
    if (isOptIn(f)) {
      out += commentText("; opt-in, not offered: " + f.Description) + " -->\n";
      continue;
    }
    out += ruleFor(f, viaJournal, logExists);
  }
  if (fits == 0) out += "<!-- no filter fits this host -->\n";
  return out;
}

}  // namespace ctl
