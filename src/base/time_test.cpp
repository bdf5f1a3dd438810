#include "base/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

#include "testing/scoped_env.h"

namespace bm {
namespace {

TEST(Time, RFC3339Text) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time::FromCivil(2026, 12, 17, 4, 33, 17, 250000000, 3600), "2026-12-17T04:33:17.25+01:00"},
      {Time::FromCivil(2026, 12, 17, 4, 33, 17, 1, 0), "2026-12-17T04:33:17.000000001Z"},
      {Time::FromCivil(1969, 12, 31, 23, 59, 59, 0, -(5 * 3600 + 30 * 60)),
       "1969-12-31T23:59:59-05:30"},
      {Time::FromCivil(2024, 2, 29, 0, 0, 0, 0, 0), "2024-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.RFC3339(), c.text);
    auto back = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().text();
    EXPECT_EQ(*back, c.t);
    EXPECT_EQ(back->Offset(), c.t.Offset());
    EXPECT_EQ(back->RFC3339(), c.text);
  }
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(Time::FromUnix(0).RFC3339(), "1970-01-01T00:00:00Z");
}

TEST(Time, RejectsBadText) {
  for (const char* bad :
       {"", "2026-12-17", "2026-12-17T04:33:17", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z",
        "2026-12-17T04:33:17.Z", "2026-12-17T04:33:17+1:00", "2026-12-17T04:33:17Zjunk"})
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
}

TEST(Time, ArithmeticAndOrder) {
  Time a = Time::FromCivil(2026, 12, 31, 23, 59, 59, 900000000, 0);
  Time b = a.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(b.RFC3339(), "2027-01-01T00:00:00.1Z");
  EXPECT_EQ(b.Sub(a), std::chrono::milliseconds(200));
  EXPECT_LT(a, b);
  EXPECT_EQ(a.In(7200), a);  // same instant, other zone
  EXPECT_EQ(a.In(7200).LogStamp(), "2027-01-01 01:59:59.900");
  // From the zero time is further than nanoseconds reach: the span saturates.
  EXPECT_EQ(a.Sub(Time()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time().Sub(a), std::chrono::nanoseconds::min());
}

// The zone's rules of each date: summer and winter differ where the zone has
// daylight saving time.
TEST(Time, LocalOffsetFollowsTheZone) {
#ifdef _WIN32
  // Wine takes the zone from the host; any zone's offset lies within a day.
  for (int64_t t : {int64_t{1735689600}, int64_t{1751328000}}) {
    EXPECT_LE(std::abs(LocalOffsetAt(t)), 14 * 3600) << t;
    EXPECT_EQ(Time::FromUnix(t).Local().Unix(), t);
  }
#else
  {
    testing::ScopedEnv zone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    EXPECT_EQ(LocalOffsetAt(1735689600), 3600);  // 2025-01-01
    EXPECT_EQ(LocalOffsetAt(1751328000), 7200);  // 2025-07-01
    EXPECT_EQ(Time::FromUnix(1751328000).Local().LogStamp(), "2025-07-01 02:00:00.000");
  }
  tzset();  // back to the zone of the environment
#endif
}

}  // namespace
}  // namespace bm
