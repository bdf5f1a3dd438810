/*
 * Compares the text helpers with exact results, mainly at their limits: the 600 bytes that are
 * kept, zero elapsed time, invalid bytes and the changes of unit in durations.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

using namespace std::chrono_literals;

TEST(Text, Tail) {
  EXPECT_EQ(Tail("  done \r\n"), "done");
  std::string longer(700, 'a');
  // Index 99 is the last of the 100 bytes cut from 700, so keeping one byte too many would show
  // the b.
  longer.replace(99, 1, "b");  // just outside the kept part
  std::string t = Tail(longer + "\n");
  EXPECT_EQ(t, "…" + std::string(600, 'a'));
  EXPECT_EQ(Tail(std::string(600, 'x')), std::string(600, 'x'));
}

TEST(Text, Speed) {
  EXPECT_DOUBLE_EQ(Speed(3 * 1048576, 2s), 1.5);
  EXPECT_EQ(Speed(100, 0s), 0);
}

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"äé😀", "\"äé😀\""},
      {"\u200e", "\"\\u200e\""},
      {"\u00a0", "\"\\u00a0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Text, DurationLikeGo) {
  // Once a larger unit appears, the smaller ones are written even when zero, as in 2h0m0s; 1500ms
  // stays below a minute and gets no "0m".
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0s, "0s"},        {1s, "1s"},       {60s, "1m0s"},
      {1500ms, "1.5s"},  {250ms, "250ms"}, {1us, "1µs"},
      {1500ns, "1.5µs"}, {999ns, "999ns"}, {3723500ms, "1h2m3.5s"},
      {-2s, "-2s"},      {2h, "2h0m0s"},   {10min, "10m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

TEST(Text, Folding) {
  EXPECT_EQ(ToLower("PE-Disk"), "pe-disk");
  EXPECT_TRUE(EqualFold("SerialNumber", "serialnumber"));
  EXPECT_FALSE(EqualFold("serial", "serials"));
}

}  // namespace
}  // namespace bm
