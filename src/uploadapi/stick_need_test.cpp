#include "uploadapi/stick_need.h"

#include <gtest/gtest.h>

#include <limits>

namespace bm::uploadapi {
namespace {

constexpr int64_t kGiB = 1073741824;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(UploadapiRoom, BackupNeed) {
  EXPECT_EQ(BMBackupNeed(0), 0);  // not measured
  EXPECT_EQ(BMBackupNeed(-1), 0);
  EXPECT_EQ(BMBackupNeed(19), 19 + kGiB);  // the twentieth is rounded down
  EXPECT_EQ(BMBackupNeed(20), 21 + kGiB);
  EXPECT_EQ(BMBackupNeed(100000000000), 105000000000 + kGiB);
  // The first sum is already held at kMax, and adding the fixed GiB leaves it there.
  EXPECT_EQ(BMBackupNeed(kMax - 10), kMax);  // too large to add up
}

TEST(UploadapiRoom, StickNeed) {
  struct Case {
    int64_t download;
    bool backup;
    int64_t used;
    int64_t want;
  };
  // A measured backup brings a second GiB: used 20 needs 20 + 1 + kGiB, on top of 8000000000 +
  // kGiB for a download of unknown size.
  const Case cases[] = {
      {6000000000, false, 400, 6000000000 + kGiB},
      {0, false, 0, 8000000000 + kGiB},  // download size unknown
      {-5, false, 0, 8000000000 + kGiB},
      {6000000000, true, 0, 6000000000 + kGiB},  // unmeasured disk adds nothing
      {6000000000, true, 100000000000, 6000000000 + 105000000000 + 2 * kGiB},
      {0, true, 20, 8000000000 + 21 + 2 * kGiB},
      {kMax - 10, false, 0, kMax},
      {6000000000, true, kMax - 10, kMax},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BMStickNeed(c.download, c.backup, c.used), c.want)
        << c.download << " " << c.backup << " " << c.used;
}

TEST(UploadapiRoom, SizesAddUpWithoutWrapping) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(AddSizes(6000000000, kGiB), 6000000000 + kGiB);
  EXPECT_EQ(AddSizes(5, -7), -2);
  EXPECT_EQ(AddSizes(kMax - kGiB / 2, kGiB), kMax);
  EXPECT_EQ(AddSizes(kMax, kMax), kMax);
  EXPECT_EQ(AddSizes(kMin + 3, -4), kMin);
  EXPECT_EQ(AddSizes(kMin, kMax), -1);
}

}  // namespace
}  // namespace bm::uploadapi
