/*
 * Converts between date-time texts and seconds since the epoch with a zone offset. Parsing checks
 * punctuation and digits at fixed positions, then subtracts the offset from the local time;
 * appending adds it back and splits the sum into calendar fields. The two must stay mirror images,
 * so a text accepted by the parser comes out unchanged. The function that formats a plain
 * timestamp asks the C library for the local zone instead.
 */
#include "manager/datetime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace manager {

namespace {

constexpr int64_t kDay = 86400;

namespace chrono = std::chrono;

// The number of n digits at text[at]; -1 when one is not a digit.
int digits(std::string_view text, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Fills buf from the right, so v = 7 with n = 2 gives "07". n may be at most 4, the size of buf,
// and v must not be negative; digits beyond n are dropped.
void appendDigits(std::string& out, int64_t v, int n) {
  char buf[4];
  for (int i = n - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<DateTime> parseDateTime(std::string_view t) {
  // The length is settled first because the indexing below has no bounds checks: 19 characters of
  // date and time plus "Z", or plus six such as "+02:00".
  if (t.size() != 20 && t.size() != 25) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  const chrono::year_month_day date{chrono::year{year}, chrono::month{static_cast<unsigned>(month)},
                                    chrono::day{static_cast<unsigned>(day)}};
  // Catches days the range checks let through, such as 30 February.
  if (!date.ok()) return std::nullopt;
  int offset = 0;
  if (t.size() == 20) {
    if (t[19] != 'Z') return std::nullopt;
  } else {
    const int oh = digits(t, 20, 2), om = digits(t, 23, 2);
    if ((t[19] != '+' && t[19] != '-') || t[22] != ':' || oh < 0 || om < 0 || om > 59)
      return std::nullopt;
    offset = oh * 60 + om;
    if (offset == 0) return std::nullopt;  // written as "Z"
    if (t[19] == '-') offset = -offset;
  }
  const int64_t local =
      chrono::sys_days{date}.time_since_epoch().count() * kDay + hour * 3600 + minute * 60 + second;
  return DateTime{local - int64_t{offset} * 60, static_cast<int16_t>(offset)};
}

void appendDateTime(std::string& out, DateTime dt) {
  const int64_t local = dt.seconds + int64_t{dt.offset} * 60;
  int64_t days = local / kDay, rest = local % kDay;
  // Division rounds toward zero, but the day must be rounded down. For local = -1, days 0 and rest
  // -1 become days -1 and rest 86399, which is 1969-12-31 at 23:59:59.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  const chrono::year_month_day date{chrono::sys_days{chrono::days{days}}};
  appendDigits(out, static_cast<int>(date.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  appendDigits(out, rest / 3600, 2);
  out += ':';
  appendDigits(out, rest / 60 % 60, 2);
  out += ':';
  appendDigits(out, rest % 60, 2);
  if (dt.offset == 0) {
    out += 'Z';
    return;
  }
  const int off = dt.offset < 0 ? -dt.offset : dt.offset;
  out += dt.offset < 0 ? '-' : '+';
  appendDigits(out, off / 60, 2);
  out += ':';
  appendDigits(out, off % 60, 2);
}

std::string rfc3339(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  int len = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text(buf, static_cast<size_t>(len));
  long off = tm.tm_gmtoff / 60;  // whole minutes
  if (off == 0) return text + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first, as both / and % would give negative parts: -210 minutes becomes
  // "-03:30".
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
  return text + buf;
}

}  // namespace manager
