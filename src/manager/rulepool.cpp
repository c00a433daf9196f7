#include "manager/rulepool.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace manager {

struct RuleName {
  std::string text;
  size_t refs = 0;
};

namespace {

struct Pool {
  std::mutex lock;
  // Keyed by a view of the entry's own text, which stays where it is.
  std::unordered_map<std::string_view, std::unique_ptr<RuleName>> names;
};

// Never destroyed: a table that outlives main (a static, or the daemon's
// blocker) still drops its references at exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

const std::string kNoName;

}  // namespace

RuleRef::RuleRef(const RuleRef& other) : entry_(other.entry_) {
  if (!entry_) return;
  std::lock_guard guard(pool().lock);
  ++entry_->refs;
}

RuleRef::~RuleRef() {
  if (!entry_) return;
  Pool& p = pool();
  std::lock_guard guard(p.lock);
  if (--entry_->refs == 0) p.names.erase(entry_->text);
}

const std::string& RuleRef::text() const { return entry_ ? entry_->text : kNoName; }

RuleRef internRule(std::string_view name) {
  RuleRef ref;
  if (name.empty()) return ref;
  Pool& p = pool();
  std::lock_guard guard(p.lock);
  auto it = p.names.find(name);
  if (it == p.names.end()) {
    auto entry = std::make_unique<RuleName>();
    entry->text = name;
    std::string_view key = entry->text;
    it = p.names.emplace(key, std::move(entry)).first;
  }
  ref.entry_ = it->second.get();
  ++ref.entry_->refs;
  return ref;
}

size_t internedRules() {
  Pool& p = pool();
  std::lock_guard guard(p.lock);
  return p.names.size();
}

}  // namespace manager
