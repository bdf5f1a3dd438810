// Fitting a table to a new disk size: the last usable sector or the partition
// in the way, and a grown disk as sgdisk relocates it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gpt/gpt.h"
#include "gpt/gpt_fixtures.h"

namespace bm::gpt {
namespace {

using namespace fixtures;

TEST(GptFit, LastUsableOrThePartitionInTheWay) {
  struct Case {
    const char* what;
    std::vector<Part> parts;
    int64_t sector;
    int64_t disk_size;
    std::string want_error;
    uint64_t want_last_usable = 0;
  };
  auto part = [](uint64_t last, std::u16string name, Guid type = kBasicData) {
    return Part{type, MustGuid("12345678-1234-4234-8234-123456789abc"), 2048, last, 0, name};
  };
  const Guid unused{};
  const Case cases[] = {
      {"exactly enough", {part(999'966, u"Windows")}, 512, kMillion * 512, "", 999'966},
      {"one sector short",
       {part(999'966, u"Windows")},
       512,
       (kMillion - 1) * 512,
       "partition \"Windows\" ends past the end of a 511999488-byte disk"},
      {"one byte short",
       {part(999'966, u"Windows")},
       512,
       kMillion * 512 - 1,
       "partition \"Windows\" ends past the end of a 511999999-byte disk"},
      {"a larger disk", {part(999'966, u"Windows")}, 512, 2 * kMillion * 512, "", 1'999'966},
      {"4096-byte sectors", {part(999'000, u"Windows")}, 4096, kMillion * 4096, "", 999'994},
      {"the highest end decides, not the array order",
       {part(999'966, u"Data"), part(4095, u"EFI")},
       512,
       (kMillion - 1) * 512,
       "partition \"Data\" ends past the end of a 511999488-byte disk"},
      {"on a tie the first entry",
       {part(4095, u"EFI"), part(999'970, u"first"), part(999'970, u"second")},
       512,
       kMillion * 512,
       "partition \"first\" ends past the end of a 512000000-byte disk"},
      {"unused entries do not count",
       {part(4095, u"EFI"), part(5'000'000, u"ghost", unused)},
       512,
       kMillion * 512,
       "",
       999'966},
      {"an end beyond 2^63",
       {part(0x8000000000000005, u"huge")},
       512,
       kMillion * 512,
       "partition \"huge\" ends past the end of a 512000000-byte disk"},
      {"the name is quoted with escapes",
       {part(999'999, u"Win \"10\"\\\t")},
       512,
       kMillion * 512,
       "partition \"Win \\\"10\\\"\\\\\\t\" ends past the end of a 512000000-byte disk"},
      {"no partitions on a disk too small for the table",
       {},
       512,
       40 * 512,
       "the partition table does not fit on a 20480-byte disk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l{.sector = c.sector, .sectors = 500'000, .parts = c.parts};
    MemDisk disk(l.sectors * l.sector);
    build(disk, l);
    Result<Table> t = Read(disk, l.sector, disk.size());
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->Fit(c.disk_size).text(), c.want_error);
    if (!c.want_error.empty()) continue;
    EXPECT_EQ(t->LastUsable, c.want_last_usable);
    EXPECT_EQ(t->DiskSectors, c.disk_size / c.sector);
  }
}

#ifndef _WIN32

TEST_F(GptSgdisk, FitOnAGrownDiskAsItsRelocation) {
  constexpr int64_t kGrown = 300 << 20;
  const std::filesystem::path fixed = dir_ / "fixed.img";
  bool ok = false;
  run(fmt::format("cp --sparse=always '{}' '{}'", image_.string(), fixed.string()), &ok);
  ASSERT_TRUE(ok);
  std::filesystem::resize_file(image_, kGrown);
  std::filesystem::resize_file(fixed, kGrown);
  std::string out = run(fmt::format("sgdisk -e '{}'", fixed.string()), &ok);
  ASSERT_TRUE(ok) << out;

  Table t = read(kGrown);
  const uint64_t old_last_usable = t.LastUsable;
  ASSERT_FALSE(t.Fit(kGrown));
  EXPECT_GT(t.LastUsable, old_last_usable);
  {
    FileDisk disk(image_);
    ASSERT_FALSE(t.Write(disk));
  }
  expectVerified(image_);
  // Both copies byte for byte; of the MBR, whose made-up geometry the tool
  // also rewrites, the sector count.
  for (const char* range : {"-i 512", "-i 458 -n 4"}) {
    out = run(fmt::format("cmp {} '{}' '{}'", range, image_.string(), fixed.string()), &ok);
    EXPECT_TRUE(ok) << range << ": " << out;
  }
}

#endif

}  // namespace
}  // namespace bm::gpt
