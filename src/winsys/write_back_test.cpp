#include "winsys/write_back.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace bm::winsys {
namespace {

TEST(Stretches, HandsOutEachFinishedByteOnceInStretchesOfAtLeastTheLength) {
  struct Step {
    int64_t end;
    std::optional<Stretch> due;
  };
  const std::vector<Step> steps = {
      {0, std::nullopt},     {9, std::nullopt},   // shorter than the length
      {10, Stretch{0, 10}},                       // exactly the length
      {15, std::nullopt},    {10, std::nullopt},  // going back hands out nothing again
      {27, Stretch{10, 27}}, {5, std::nullopt},  {36, std::nullopt},  // 9 past the last stretch
      {37, Stretch{27, 37}},
  };
  Stretches s(10);
  for (const Step& step : steps) EXPECT_EQ(s.FinishedBelow(step.end), step.due) << step.end;
}

TEST(WriteBehind, WritesBackBesideTheWriterAndStops) {
  bm::testing::TempDir dir;
  auto f = File::Create(bm::testing::U8(dir / "f"));
  ASSERT_TRUE(f.ok()) << f.error().text();
  std::vector<uint8_t> block(1 << 20, 0x5a);
  {
    WriteBehind behind(*f);
    for (int i = 0; i < 8; i++) {
      ASSERT_FALSE(f->WriteAt(block, int64_t{i} << 20));
      behind.Add({int64_t{i} << 20, int64_t{i + 1} << 20});
    }
    behind.Stop();
    behind.Add({0, 1});  // after Stop: let go
  }
  // The write-back itself must work on this system, or it would only cost speed quietly.
  EXPECT_FALSE(f->WriteBack(0, 8 << 20)) << "the system refuses to write back";
  ASSERT_FALSE(f->Sync());
  std::vector<uint8_t> back(block.size());
  auto n = f->ReadAt(back, 7 << 20);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, back.size());
  EXPECT_EQ(back, block);
}

}  // namespace
}  // namespace bm::winsys
