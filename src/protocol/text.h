// Text helpers of the control socket's output: JSON strings, text safe for
// a terminal, numbers as Prometheus reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace control {

// Appends s as a JSON string with its quotes: quotes, backslashes and
// control characters escaped, bytes that are not valid UTF-8 replaced by
// U+FFFD, so any byte string gives valid JSON.
void appendJson(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

using common::appendPrintable;

// Appends s with every byte that is not valid UTF-8 replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view s);

// Length of the well-formed UTF-8 sequence at s[i], or 0 (overlong forms,
// surrogates and values past U+10FFFF included). ASCII gives 1.
size_t utf8Length(std::string_view s, size_t i);

void appendInt(std::string& out, int64_t v);

// A cell of a text table: s, then blanks up to width and two more.
void pad(std::string& out, size_t used, size_t width);
void appendCell(std::string& out, std::string_view s, size_t width);
// The shortest text that reads back as the same double ("+Inf", "NaN").
void appendDouble(std::string& out, double v);

}  // namespace control
