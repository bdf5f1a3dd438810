#include "app/stick/capacity_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace bm::app {
namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = int64_t{1} << 30;

// A sparse disk in memory that reports size bytes but keeps only what its
// flash holds, the way sticks that lie do: past it, writes either land over
// the start (wrap) or vanish, reading back as zeros (lose).
class FlashDisk final : public SectorDisk {
 public:
  enum Past { kWrap, kLose };
  FlashDisk(int64_t size, int64_t flash, Past past) : size_(size), flash_(flash), past_(past) {}

  Result<size_t> Transfer(bool write, std::span<uint8_t> buf, int64_t offset) override {
    if (reinterpret_cast<uintptr_t>(buf.data()) % 4096 != 0 || offset % 512 != 0 ||
        buf.size() % 512 != 0)
      return Error::New("unaligned transfer");
    if (offset >= size_) return Error::New("past the end");
    const size_t n = std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset);
    for (size_t at = 0; at < n; at += 512) {
      const int64_t o = offset + static_cast<int64_t>(at);
      std::vector<uint8_t>* block = nullptr;
      if (o < flash_ || past_ == kWrap) block = &blocks_[o % flash_];
      if (write) {
        writes++;
        if (block) block->assign(buf.begin() + at, buf.begin() + at + 512);
      } else if (block && !block->empty()) {
        std::memcpy(buf.data() + at, block->data(), 512);
      } else {
        std::memset(buf.data() + at, 0, 512);
      }
    }
    return n;
  }
  Error Flush() override {
    flushed = writes;
    return {};
  }

  // What a block written at offset holds.
  const std::vector<uint8_t>& At(int64_t offset) { return blocks_[offset]; }
  size_t writes = 0, flushed = 0;

 private:
  int64_t size_, flash_;
  Past past_;
  std::map<int64_t, std::vector<uint8_t>> blocks_;
};

TEST(CapacityCheck, FindsSticksThatWrapOrLoseAndHowMuchTheyHold) {
  struct Case {
    const char* name;
    int64_t size, flash;
    FlashDisk::Past past;
    bool sound;
    int64_t holds;
    const char* lie;
  } cases[] = {
      {"sound 16 GB", 16008609792, 16008609792, FlashDisk::kWrap, true, 0, ""},
      {"16 GB wrapping at 256 MiB", 16008609792, 256 * kMiB, FlashDisk::kWrap, false, 256 * kMiB,
       "this stick holds only about 256 MB, not the 14.9 GB it reports: do not use it"},
      {"64 GB wrapping at 8 GiB", 64000000000, 8 * kGiB, FlashDisk::kWrap, false, 8 * kGiB,
       "this stick holds only about 8.0 GB, not the 59.6 GB it reports: do not use it"},
      {"64 GB wrapping at 7.5 GiB", 64000000000, 15 * kGiB / 2, FlashDisk::kWrap, false,
       15 * kGiB / 2,
       "this stick holds only about 7.5 GB, not the 59.6 GB it reports: do not use it"},
      {"32 GiB losing past 4 GiB", 32 * kGiB, 4 * kGiB, FlashDisk::kLose, false, 4 * kGiB,
       "this stick holds only about 4.0 GB, not the 32.0 GB it reports: do not use it"},
      // Only the very end is missing: the last MiB finds it.
      {"losing its last half MiB", 8 * kGiB, 8 * kGiB - kMiB / 2, FlashDisk::kLose, false,
       8 * kGiB - kMiB / 2,
       "this stick holds only about 8.0 GB, not the 8.0 GB it reports: do not "
       "use it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashDisk disk(c.size, c.flash, c.past);
    auto got = checkCapacity(Context::Background(), disk, c.size, 512);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_GE(got->stretches, 65);
    EXPECT_EQ(got->sound, c.sound);
    EXPECT_EQ(got->holds, c.holds);
    EXPECT_EQ(disk.flushed, disk.writes) << "read back before the writes were flushed";
    if (!c.sound) {
      EXPECT_EQ(capacityLie(*got, c.size), c.lie);
    }
  }
}

TEST(CapacityCheck, WritesReachTheEndAndNeverLookLikeAPartitionTable) {
  const int64_t size = 16008609792;
  FlashDisk disk(size, size, FlashDisk::kWrap);
  auto got = checkCapacity(Context::Background(), disk, size, 512);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->sound);
  // The last MiB is written to its end.
  EXPECT_FALSE(disk.At(size - 512).empty());
  EXPECT_FALSE(disk.At(size - kMiB).empty());
  // The first sector has no MBR signature, the second no GPT header.
  const std::vector<uint8_t>& mbr = disk.At(0);
  ASSERT_EQ(mbr.size(), 512u);
  EXPECT_FALSE(mbr[510] == 0x55 && mbr[511] == 0xAA);
  const std::vector<uint8_t>& gpt = disk.At(512);
  ASSERT_EQ(gpt.size(), 512u);
  EXPECT_NE(std::string(gpt.begin(), gpt.begin() + 8), "EFI PART");

  // Two checks mark their bytes apart: what an earlier one left never passes
  // for this one's.
  FlashDisk again(size, size, FlashDisk::kWrap);
  ASSERT_TRUE(checkCapacity(Context::Background(), again, size, 512));
  EXPECT_NE(again.At(0), disk.At(0));
}

TEST(CapacityCheck, ACancelStopsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  FlashDisk disk(kGiB, kGiB, FlashDisk::kWrap);
  auto got = checkCapacity(ctx, disk, kGiB, 512);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(Canceled));
  EXPECT_EQ(disk.writes, 0u);
}

}  // namespace
}  // namespace bm::app
