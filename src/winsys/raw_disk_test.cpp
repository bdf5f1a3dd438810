/*
 * Checks a disk opened by its number, from the error for a missing disk to what ends up in the
 * simulated disk's data file. The first test runs on either build; the others exist only outside
 * Windows, where a fixture adds disk 1 with 32 MiB of 512-byte sectors. They write through the
 * disk, keep the expected bytes beside it, and compare the data file after Flush or after the disk
 * is destroyed.
 */
#include "winsys/raw_disk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/image_fixtures.h"
#include "testing/sim_pc.h"
#include "testing/temp_dir.h"

namespace bm::winsys {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(RawDisk, ADiskThatIsNotThereSaysWhich) {
  auto disk = RawDisk::Open(63);
  ASSERT_FALSE(disk);
  EXPECT_TRUE(disk.error().text().starts_with("open \\\\.\\PhysicalDrive63: "))
      << disk.error().text();
}

#ifndef _WIN32

class RawDiskOfASimulatedPC : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Disk d;
    d.Product = "Raw";
    d.Size = 32 * kMiB;
    d.Sector = 512;
    pc_.AddDisk(1, d);
  }
  std::string Data() const { return testing::ReadFile(pc_.root() / "disks" / "1" / "data"); }

  testing::SimPC pc_;
};

TEST_F(RawDiskOfASimulatedPC, GathersSmallWritesAndReadsWhatWasWritten) {
  auto opened = RawDisk::Open(1);
  ASSERT_TRUE(opened) << opened.error().text();
  RawDisk& disk = **opened;
  EXPECT_EQ(disk.Size(), 32 * kMiB);
  EXPECT_EQ(disk.SectorSize(), 512);

  std::string want(32 * kMiB, '\0');
  // Mirrors each accepted write in want, which starts as zeros; an ASSERT in here leaves only the
  // lambda, not the test.
  auto put = [&](int64_t offset, const std::vector<uint8_t>& bytes) {
    ASSERT_FALSE(disk.WriteAt(bytes, offset)) << offset;
    std::copy(bytes.begin(), bytes.end(), want.begin() + offset);
  };
  // Sectors one by one past the end of a gathering buffer, a stretch
  // elsewhere, and one write larger than the buffer from an odd address.
  const auto small = mrby::testimage::Noise(9 * kMiB, 1);
  // 9 MiB is more than two 4 MiB buffers, so the writes cross the marks at 4 and 8 MiB and leave 1
  // MiB over.
  for (int64_t at = 0; at < 9 * kMiB; at += 512)
    put(at, std::vector<uint8_t>(small.begin() + at, small.begin() + at + 512));
  put(20 * kMiB, mrby::testimage::Text(4096, 2));
  const auto big = mrby::testimage::Noise(10 * kMiB + 1, 3);
  put(21 * kMiB, std::vector<uint8_t>(big.begin() + 1, big.end()));

  // Reads see every write, at any offset and length, before any flush.
  std::vector<uint8_t> got(5000);
  // Neither offset nor length is a multiple of 512: the range takes 100 zeros from the unwritten
  // gap, then 4900 bytes of the large write.
  ASSERT_FALSE(disk.ReadAt(got, 21 * kMiB - 100));
  EXPECT_TRUE(std::string(got.begin(), got.end()) == want.substr(21 * kMiB - 100, got.size()));
  std::vector<uint8_t> whole(9 * kMiB + 4096);
  ASSERT_FALSE(disk.ReadAt(whole, 0));
  EXPECT_TRUE(std::string(whole.begin(), whole.end()) == want.substr(0, whole.size()));

  // Part sectors and ranges past the end are refused and change nothing.
  const std::vector<uint8_t> odd(100, 0xEE), sector(512, 0xEE);
  EXPECT_EQ(disk.WriteAt(odd, 0).text(),
            "write of 100 bytes at 0 is not in whole 512-byte sectors of \\\\.\\PhysicalDrive1");
  // The length is a whole sector here, but the offset is not; the next write starts exactly at the
  // disk's end.
  EXPECT_TRUE(disk.WriteAt(sector, 100));
  EXPECT_TRUE(disk.WriteAt(sector, 32 * kMiB));
  EXPECT_TRUE(disk.ReadAt(got, 32 * kMiB - 10));

  ASSERT_FALSE(disk.Flush());
  // Comparing all 32 MiB also covers the gaps, where a refused write's 0xEE would show.
  EXPECT_TRUE(Data() == want);
}

TEST_F(RawDiskOfASimulatedPC, WhatIsGatheredIsWrittenWhenTheDiskCloses) {
  {
    auto disk = RawDisk::Open(1);
    ASSERT_TRUE(disk) << disk.error().text();
    ASSERT_FALSE((*disk)->WriteAt(std::vector<uint8_t>(4096, 0x42), 8192));
  }
  // Reads one byte more on each side, 8191 to 12288, to show that the neighbours stayed zero.
  EXPECT_EQ(Data().substr(8192 - 1, 4098), '\0' + std::string(4096, 0x42) + '\0');
}

#endif

}  // namespace
}  // namespace bm::winsys
