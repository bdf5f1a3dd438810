#include "marrowby/capture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "mrby/mrby.h"
#include "restore/layout.h"
#include "testing/mem_disk.h"
#include "testing/temp_dir.h"

namespace bm::marrowby {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(DescribeDisk, MBRDiskListsItsVolumesInDiskOrder) {
  std::vector<uint8_t> start(1024);
  // 55 AA at the end of the first sector marks an MBR; the second sector stays zero, so nothing
  // suggests a GPT.
  start[510] = 0x55;
  start[511] = 0xAA;
  testing::MemDisk disk(64 * kMiB, start);
  auto meta = DescribeDisk(disk, {64 * kMiB, 512, 4096, "  Disk X  "},
                           {{40 * kMiB, 24 * kMiB, "NTFS", "Windows", {"C:\\"}},
                            {kMiB, 39 * kMiB, "FAT32", "SYSTEM", {}}},
                           "ADA-PC");
  ASSERT_TRUE(meta) << meta.error().text();
  auto layout = restore::ParseLayout(*meta);
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(layout->Disk.Size, 64 * kMiB);
  EXPECT_EQ(layout->Disk.PartitionStyle, "MBR");
  EXPECT_EQ(layout->Disk.Model, "Disk X");
  EXPECT_EQ(layout->Computer, "ADA-PC");
  ASSERT_EQ(layout->Partitions.size(), 2u);
  // This volume was passed second but starts at 1 MiB, before the one at 40 MiB, so it becomes
  // number 1.
  EXPECT_EQ(layout->Partitions[0].Number, 1);
  EXPECT_EQ(layout->Partitions[0].Offset, kMiB);
  EXPECT_EQ(layout->Partitions[0].FileSystem, "FAT32");
  EXPECT_EQ(layout->Partitions[1].Number, 2);
  EXPECT_EQ(layout->Partitions[1].Label, "Windows");
  EXPECT_EQ(layout->Partitions[1].MountPaths, std::vector<std::string>{"C:\\"});
  // Searched in the raw text, which also pins the key's spelling and the lack of a space after the
  // colon.
  EXPECT_NE(meta->find(R"("physicalSectorSize":4096)"), std::string::npos) << *meta;
  EXPECT_NE(meta->find(R"("kind":"full")"), std::string::npos) << *meta;

  // A disk without a partition table is RAW; one that says GPT but holds no
  // valid table is refused rather than described wrongly.
  testing::MemDisk raw(kMiB);
  auto m = DescribeDisk(raw, {kMiB, 512, 512, ""}, {}, "");
  ASSERT_TRUE(m);
  EXPECT_EQ(restore::ParseLayout(*m)->Disk.PartitionStyle, "RAW");
  std::vector<uint8_t> fake(1024);
  // Byte 512 starts the second sector. Only the signature is there, so the style says GPT while
  // gpt::Read finds no usable table.
  std::ranges::copy(std::string_view("EFI PART"), fake.begin() + 512);
  testing::MemDisk bad(kMiB, fake);
  EXPECT_FALSE(DescribeDisk(bad, {kMiB, 512, 512, ""}, {}, ""));
}

// Fails once it has handed out limit bytes.
class FailingSource : public io::ReaderAt {
 public:
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    // What counts is where a read starts, not how much was read before: offset 0 still works in a
    // later capture, while 4 MiB fails.
    if (offset >= 4 * kMiB) return Error::New("device gone");
    std::ranges::fill(buf, 0x41);
    return {};
  }
};

TEST(WriteImageFile, OnlyAWholeImageGetsTheName) {
  testing::TempDir dir;
  const std::string path = (dir / "windows.mrby").string();
  FailingSource src;
  io::ReaderAt* sources[] = {&src};
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
  mrby::LineWriter report(out.get());

  auto plan = mrby::MakePlan(8 * kMiB, 0, {});
  ASSERT_TRUE(plan);
  auto res = WriteImageFile(Context::Background(), path, *plan, sources, "{}", report);
  ASSERT_FALSE(res);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));

  // A cancelled capture leaves nothing either.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  plan = mrby::MakePlan(4 * kMiB, 0, {});
  ASSERT_TRUE(plan);
  res = WriteImageFile(ctx, path, *plan, sources, "{}", report);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(Canceled));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));

  // The part that reads is fine; the rest is free.
  plan = mrby::MakePlan(8 * kMiB, 0, {{4 * kMiB, 4 * kMiB, 0, 0, {}}});
  ASSERT_TRUE(plan);
  res = WriteImageFile(Context::Background(), path, *plan, sources, "{}", report);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
  auto v = mrby::Verify(Context::Background(), path);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->FileSize, res->Size);
  EXPECT_EQ(v->SHA256, res->SHA256);
  EXPECT_EQ(v->Trailer.ZeroBytes, 4 * kMiB);
}

}  // namespace
}  // namespace bm::marrowby
