// The one JSON writer of the control socket's bodies and ulvoctl's output:
// it keeps the commas and the nesting, strings go through appendJson
// (text.h). Compact, except that a container opened "by lines" puts each
// element on a line of its own and its close on the next, so that a list
// of 100,000 records reads a line at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace control {

class JsonWriter {
 public:
  // A container left open by an earlier writer, for a body written in
  // pieces (ulvoctl's rule test prints its lines as it counts them).
  struct Open {
    bool array = false;
    bool byLines = false;
    bool empty = true;  // no element yet
  };

  explicit JsonWriter(std::string& out, std::vector<Open> open = {});

  JsonWriter& object(bool byLines = false);
  JsonWriter& array(bool byLines = false);
  JsonWriter& end();                       // closes the innermost container
  JsonWriter& key(std::string_view name);  // plain ASCII: no quote, backslash or control

  JsonWriter& string(std::string_view s);
  JsonWriter& number(int64_t v);
  JsonWriter& boolean(bool b);
  JsonWriter& null();

  // A member: key and value.
  JsonWriter& string(std::string_view name, std::string_view s) { return key(name).string(s); }
  JsonWriter& number(std::string_view name, int64_t v) { return key(name).number(v); }
  JsonWriter& boolean(std::string_view name, bool b) { return key(name).boolean(b); }
  // A list of strings as an array.
  JsonWriter& strings(std::string_view name, const std::vector<std::string>& list);

 private:
  void element();  // the comma and line break before a value or a key

  std::string& out_;
  std::vector<Open> open_;
  bool afterKey_ = false;
};

}  // namespace control
