// The texts the backends give the kernel for block lists: set names, the
// nftables JSON of a list's elements, the ipset restore input of a swap.
// Only checked names and parsed networks ever reach them.
#pragma once

#include <string>
#include <vector>

#include "common/address.h"

namespace firewall {

// "bl_NAME_4" / "bl_NAME_6" in table inet ulvo.
std::string nftListSet(const std::string& name, bool v6);

// "ulvo_NAME_4" / "ulvo_NAME_6", at most 28 characters (ipset takes 31).
std::string ipsetName(const std::string& name, bool v6);

// One transaction: the set emptied and filled again, as libnftables reads
// JSON ({"flush":{"set":...}}, {"add":{"element":...}}).
std::string nftReplaceJson(const std::string& set, const std::vector<common::Network>& networks);

// ipset restore input that fills a fresh set temp of the family with the
// networks (room for all of them).
std::string ipsetFillText(const std::string& temp, bool v6,
                          const std::vector<common::Network>& networks);

}  // namespace firewall
