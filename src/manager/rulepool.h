// Rule names interned: the records of the offender table share one copy of
// each name (there are few: the configuration's rules, the fleet's and the
// manual bans), and a name goes with the last reference to it. Any thread
// may take and drop references; the name of a held reference never changes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace manager {

struct RuleName;  // the pool's entry: the text and its count of references

// One reference to an interned name, or none (the empty name).
class RuleRef {
 public:
  RuleRef() = default;
  RuleRef(const RuleRef& other);
  RuleRef(RuleRef&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }
  RuleRef& operator=(RuleRef other) noexcept {
    std::swap(entry_, other.entry_);
    return *this;
  }
  ~RuleRef();

  const std::string& text() const;

 private:
  friend RuleRef internRule(std::string_view name);
  RuleName* entry_ = nullptr;
};

// A reference to name, interning it when no one holds it yet.
RuleRef internRule(std::string_view name);

// How many distinct names are held now.
size_t internedRules();

}  // namespace manager
