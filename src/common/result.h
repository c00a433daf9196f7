// The one shape of everything that can fail: a Result holds either a value
// or the text of what went wrong, and the caller decides what the failure
// means (a Fatal at start-up, a Warn in a pass, a reply to a client).
// Result<> (Status) carries no value: ok(), or error().
//
//   common::Result<Config> load(...) {
//     if (bad) return common::fail("Invalid configuration. ...");
//     return config;
//   }
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace common {

// The failure's text, as the caller will log or send it.
struct Error {
  std::string text;
};
inline Error fail(std::string text) { return Error{std::move(text)}; }

template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error.text)) {}

  bool ok() const { return value_.has_value(); }
  const std::string& error() const { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failed_(true), error_(std::move(error.text)) {}
  static Result success() { return Result(); }
  static Result failure(std::string text) { return Result(Error{std::move(text)}); }

  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

}  // namespace common
