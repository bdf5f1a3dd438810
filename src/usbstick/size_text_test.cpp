/*
 * Checks Human at the edges of each unit, at rounding ties and with negative counts.
 */
#include "usbstick/size_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace bm::usbstick {
namespace {

TEST(UsbstickHuman, UnitsAndBoundaries) {
  // The largest value shows the conversion to double: 2^63 - 1 becomes 2^63, and divided by 2^30
  // that is exactly 8589934592.0.
  struct Case {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 MB"},
      {1, "0 KB"},
      {1023, "0 KB"},
      {1024, "1 KB"},
      {1048575, "1023 KB"},
      {1048576, "1 MB"},
      {1073741823, "1023 MB"},
      {1073741824, "1.0 GB"},
      {8589934592, "8.0 GB"},
      {8000000000, "7.5 GB"},
      {16008609792, "14.9 GB"},
      // Exact halves round to even, inexact ones to the nearer tenth.
      {1342177280, "1.2 GB"},  // 1.25
      {1879048192, "1.8 GB"},  // 1.75
      {1127428915, "1.0 GB"},  // 1.04999...
      {1127428916, "1.1 GB"},  // 1.05000...
      {-1, "-1 KB"},
      {-1025, "-2 KB"},
      {-1048576, "-1024 KB"},
      {std::numeric_limits<int64_t>::max(), "8589934592.0 GB"},
  };
  // The byte count in the failure message tells which row went wrong.
  for (const Case& c : cases) EXPECT_EQ(Human(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace bm::usbstick
