#pragma once
// Time: an instant with nanosecond precision and the zone offset it is shown
// in, as the records carry it. The default value is the zero time, 1 January
// of year 1, 00:00:00 UTC.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bm {

class Time {
 public:
  Time() = default;  // the zero time

  // Now, shown in the local zone.
  static Time Now();
  // The instant unix_seconds + nanos after 1970-01-01 UTC, shown at offset.
  static Time FromUnix(int64_t unix_seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  // The civil time given at offset (seconds east of UTC). Fields beyond their
  // usual range are not normalised: callers give valid dates.
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second,
                        int32_t nanos = 0, int32_t offset_seconds = 0);
  // RFC 3339, with or without fractional seconds, "Z" or a numeric offset.
  static Result<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  int64_t Unix() const { return seconds_ - kUnixFromYear1; }
  int32_t Nanos() const { return nanos_; }
  int32_t Offset() const { return offset_; }
  // The calendar date and clock time as shown at the offset.
  struct CivilTime {
    int64_t year;
    unsigned month, day;  // 1 .. 12, 1 .. 31
    unsigned hour, minute, second;
    unsigned weekday;  // 0 Sunday .. 6 Saturday
  };
  CivilTime Civil() const;

  // The same instant shown at another offset, or in UTC.
  Time In(int32_t offset_seconds) const;
  Time UTC() const { return In(0); }
  Time Local() const;

  // RFC 3339 with the fraction cut after its last non-zero digit, and "Z" for
  // offset 0: 2026-12-17T04:33:17.25+01:00.
  std::string RFC3339() const;
  // "2006-01-02 15:04:05.000" at the shown offset, for log lines.
  std::string LogStamp() const;

  Time Add(std::chrono::nanoseconds d) const;
  // this - other.
  std::chrono::nanoseconds Sub(const Time& other) const;

  // Instants compare regardless of the offset they are shown at.
  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.seconds_ != b.seconds_) return a.seconds_ <=> b.seconds_;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  static constexpr int64_t kUnixFromYear1 = 62135596800;  // seconds from year 1 to 1970
  int64_t seconds_ = 0;                                   // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;                                     // 0 .. 999999999
  int32_t offset_ = 0;                                    // seconds east of UTC, for showing only
};

// The local zone's offset from UTC at the given instant (platform code).
int32_t LocalOffsetAt(int64_t unix_seconds);

}  // namespace bm
