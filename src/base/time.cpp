/*
 * Converts instants to calendar dates and back, reads and writes RFC 3339, and adds and subtracts
 * spans. A Time holds seconds counted from year 1, nanoseconds from 0 to 999999999, and an offset
 * in seconds that affects how the instant is shown, not which one it is. Now, FromCivil and
 * ParseRFC3339 end in FromUnix, which brings the nanoseconds into range. Civil adds the offset
 * before splitting the seconds, and both text forms start from it.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <charconv>

namespace bm {

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kNano = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted to round down: y = -1 gives era
  // -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For the
  // latter, era 4 and doe 135080 add up to exactly 719468, giving 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Time::CivilTime civilFromUnix(int64_t unix_seconds) {
  int64_t days = unix_seconds / kDay, rem = unix_seconds % kDay;
  // Second -1 has remainder -1 and becomes second 86399 of day -1, that is 23:59:59 on 1969-12-31.
  if (rem < 0) rem += kDay, days -= 1;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes out the leap days before dividing by 365. The last term keeps day 146096, the final one
  // of the era, in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  // 1970-01-01 was a Thursday.
  const unsigned weekday = static_cast<unsigned>(((days - 719468) % 7 + 11) % 7);
  // Weekdays count from Sunday as 0: day 0 gives 11 % 7 = 4. Adding 11 keeps the remainder of
  // earlier days positive.
  return {y,
          m,
          d,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60),
          weekday};
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t secs = ns / kNano;
  int32_t nanos = static_cast<int32_t>(ns % kNano);
  if (nanos < 0) nanos += kNano, secs -= 1;
  return FromUnix(secs, nanos, LocalOffsetAt(secs));
}

Time Time::FromUnix(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  t.seconds_ = unix_seconds + kUnixFromYear1 + nanos / kNano;
  t.nanos_ = static_cast<int32_t>(nanos % kNano);
  // The remainder takes the sign of nanos, so -1 borrows a second and becomes 999999999.
  if (t.nanos_ < 0) t.nanos_ += kNano, t.seconds_ -= 1;
  t.offset_ = offset_seconds;
  return t;
}

Time::CivilTime Time::Civil() const { return civilFromUnix(Unix() + offset_); }

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int32_t nanos,
                     int32_t offset_seconds) {
  int64_t local = daysFromCivil(year, month, day) * kDay + hour * 3600 + minute * 60 + second;
  // Local time minus offset is UTC: 04:33:17 at +3600 is 03:33:17.
  return FromUnix(local - offset_seconds, nanos, offset_seconds);
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const { return In(LocalOffsetAt(Unix())); }

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  Time t = *this;
  t.seconds_ += n / kNano;
  // Both parts are below one second in size, so a single carry or borrow is enough.
  int64_t nanos = t.nanos_ + n % kNano;
  if (nanos < 0) nanos += kNano, t.seconds_ -= 1;
  if (nanos >= kNano) nanos -= kNano, t.seconds_ += 1;
  t.nanos_ = static_cast<int32_t>(nanos);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // Spans beyond what nanoseconds hold (about 292 years, such as from the
  // zero time to now) saturate instead of wrapping around.
  using ns = std::chrono::nanoseconds;
  int64_t n;
  if (__builtin_mul_overflow(seconds_ - other.seconds_, kNano, &n) ||
      __builtin_add_overflow(n, int64_t{nanos_ - other.nanos_}, &n))
    return *this < other ? ns::min() : ns::max();
  return ns(n);
}

std::string Time::RFC3339() const {
  CivilTime c = Civil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (nanos_ != 0) {
    std::string frac = fmt::format("{:09d}", nanos_);
    // Padding to nine digits keeps leading zeros, then trailing ones go: 250000000 leaves "25". A
    // non-zero digit is certain here.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  if (offset_ == 0) return out + 'Z';
  int32_t off = offset_ < 0 ? -offset_ : offset_;
  return out + fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
}

std::string Time::LogStamp() const {
  CivilTime c = Civil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, nanos_ / 1000000);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time \"{}\": not RFC 3339", s); };
  int year, month, day, hour, minute, second;
  // The length check must come before the direct indexing; 20 bytes is the shortest form, ending
  // in Z, and also covers s[19] below.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return bad();
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked first because it indexes the table. February has 29 there, so common
  // years need the extra test.
  if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
    return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    size_t n = pos - start;
    if (n == 0) return bad();
    // Pads short fractions and cuts digits after the ninth without rounding: ".25" becomes
    // 250000000.
    for (size_t i = 0; i < 9; i++) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text after the zone is refused.
  if (pos != s.size()) return bad();
  return FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace bm
