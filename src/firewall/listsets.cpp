/*
 * Turns block list names and parsed networks into set names and command text for nftables and
 * ipset. It is plain string building: nothing here runs a command or keeps state. Names are pasted
 * in unescaped, so a list name has to pass isListName before the other functions see it.
 */
#include "firewall/listsets.h"

#include "firewall/firewall.h"
#include "firewall/nftables.h"

namespace firewall {

// The longest name gives an ipset name of 5 + 20 + 2 = 27 characters; the allowed characters need
// no escaping in JSON or in ipset's input.
bool isListName(const std::string& name) {
  if (name.empty() || name.size() > 20) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

std::string nftListSet(const std::string& name, bool v6) {
  return "bl_" + name + (v6 ? "_6" : "_4");
}

std::string ipsetName(const std::string& name, bool v6) {
  return "ulvo_" + name + (v6 ? "_6" : "_4");
}

namespace {

// The system's text of a network's address (what nft reads and lists).
std::string addressOf(const common::Network& n) {
  common::Address a{n.v6, n.bytes};
  return common::systemText(a);
}

}  // namespace

std::string nftReplaceJson(const std::string& set, const std::vector<common::Network>& networks) {
  const std::string where =
      std::string("{\"family\":\"inet\",\"table\":\"") + kNftTable + "\",\"name\":\"" + set + "\"";
  // The flush comes before the add, or it would empty the new elements too; without networks it
  // stands alone and leaves the set empty.
  std::string json = "{\"nftables\":[{\"flush\":{\"set\":" + where + "}}}";
  if (!networks.empty()) {
    json.reserve(networks.size() * 48 + json.size() + 64);
    json += ",{\"add\":{\"element\":" + where + ",\"elem\":[";
    bool first = true;
    for (const common::Network& n : networks) {
      if (!first) json += ',';
      first = false;
      const bool whole = n.prefix == (n.v6 ? 128 : 32);
      if (whole) {
        json += '"' + addressOf(n) + '"';
      } else {
        json += "{\"prefix\":{\"addr\":\"" + addressOf(n) +
                "\",\"len\":" + std::to_string(n.prefix) + "}}";
      }
    }
    json += "]}}}";
  }
  return json + "]}";
}

std::string ipsetFillText(const std::string& temp, bool v6,
                          const std::vector<common::Network>& networks) {
  // Doubles until at least half the network count: 10,000 networks need 5,000, so 1024 grows to
  // 8192.
  size_t hashsize = 1024;
  while (hashsize < networks.size() / 2) hashsize *= 2;
  const size_t maxelem = std::max<size_t>(65536, networks.size());
  std::string text = "create " + temp + " hash:net family " + (v6 ? "inet6" : "inet") +
                     " hashsize " + std::to_string(hashsize) + " maxelem " +
                     std::to_string(maxelem) + "\n";
  text.reserve(text.size() + networks.size() * 32);
  for (const common::Network& n : networks) {
    text += "add " + temp + " ";
    text += addressOf(n);
    text += '/';
    text += std::to_string(n.prefix);
    text += '\n';
  }
  return text;
}

}  // namespace firewall
