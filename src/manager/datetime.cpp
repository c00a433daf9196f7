#include "manager/datetime.h"

namespace manager {

namespace {

constexpr int64_t kDay = 86400;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The number of n digits at text[at]; -1 when one is not a digit.
int digits(std::string_view text, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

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
  if (t.size() != 20 && t.size() != 25) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  if (static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)))
    return std::nullopt;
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
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * kDay +
      hour * 3600 + minute * 60 + second;
  return DateTime{local - int64_t{offset} * 60, static_cast<int16_t>(offset)};
}

void appendDateTime(std::string& out, DateTime dt) {
  const int64_t local = dt.seconds + int64_t{dt.offset} * 60;
  int64_t days = local / kDay, rest = local % kDay;
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  const Civil c = civilFromDays(days);
  appendDigits(out, c.year, 4);
  out += '-';
  appendDigits(out, c.month, 2);
  out += '-';
  appendDigits(out, c.day, 2);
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

}  // namespace manager
