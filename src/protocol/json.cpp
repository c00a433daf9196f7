/*
 * Appends JSON straight to the caller's string while a stack of open containers decides on
 * separators and closing brackets. Values, keys and new containers pass through element() first,
 * which writes what separates them from the element before. The caller pairs keys with values and
 * closes what it opens.
 */
#include "protocol/json.h"

#include "protocol/text.h"

namespace control {

JsonWriter::JsonWriter(std::string& out, std::vector<Open> open)
    : out_(out), open_(std::move(open)) {
  open_.reserve(open_.size() + 4);
}

void JsonWriter::element() {
  // The key has already written the separator, so its value adds none: in {"a":1,"b":2} the comma
  // comes from key "b".
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_.empty()) return;
  Open& o = open_.back();
  if (!o.empty) out_ += ',';
  if (o.byLines) out_ += '\n';
  o.empty = false;
}

JsonWriter& JsonWriter::object(bool byLines) {
  // This must run before the push, because the comma belongs to the enclosing container.
  element();
  out_ += '{';
  open_.push_back({false, byLines, true});
  return *this;
}

JsonWriter& JsonWriter::array(bool byLines) {
  element();
  out_ += '[';
  open_.push_back({true, byLines, true});
  return *this;
}

JsonWriter& JsonWriter::end() {
  // A surplus end() writes nothing.
  if (open_.empty()) return *this;
  if (open_.back().byLines) out_ += '\n';
  out_ += open_.back().array ? ']' : '}';
  open_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  element();
  // The program's own names, which need no escape: the hot path of a long
  // record list.
  out_ += '"';
  out_ += name;
  out_ += "\":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  element();
  appendJson(out_, s);
  return *this;
}

JsonWriter& JsonWriter::number(int64_t v) {
  element();
  appendInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  element();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  element();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::strings(std::string_view name, const std::vector<std::string>& list) {
  key(name).array();
  for (const std::string& s : list) string(s);
  return end();
}

}  // namespace control
