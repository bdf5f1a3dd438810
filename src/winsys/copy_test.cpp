#include "winsys/copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace bm::winsys {
namespace {

using bm::testing::U8;

namespace fs = std::filesystem;
using bm::testing::ReadFile;

class CopyFileTest : public ::testing::Test {
 protected:
  bm::testing::TempDir dir_;
  // 2026-12-17 04:33:17.000000042 UTC
  bm::testing::FakeClock clock_{Time::FromCivil(2026, 12, 17, 4, 33, 17, 42)};
  const std::string kOld = "dst.old-1797481997000000042";
};

TEST_F(CopyFileTest, CopiesAcrossBufferBoundaries) {
  std::mt19937 rng(7);
  std::string content(3 * 1048576 + 17, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  auto src = dir_.Write("src", content);
  Error err = CopyFile(U8(src), U8(dir_ / "dst"), clock_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadFile(dir_ / "dst"), content);
  EXPECT_EQ(bm::testing::FileNames(dir_.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(CopyFileTest, CopiesAnEmptyFile) {
  auto src = dir_.Write("src", "");
  Error err = CopyFile(U8(src), U8(dir_ / "dst"), clock_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadFile(dir_ / "dst"), "");
}

TEST_F(CopyFileTest, MovesAnExistingDestinationAside) {
  auto src = dir_.Write("src", "new program");
  dir_.Write("dst", "old program");
  dir_.Write("dst.new", "left over from a crash");
  Error err = CopyFile(U8(src), U8(dir_ / "dst"), clock_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadFile(dir_ / "dst"), "new program");
  EXPECT_EQ(ReadFile(dir_ / kOld), "old program");
  EXPECT_EQ(bm::testing::FileNames(dir_.path()), (std::vector<std::string>{"dst", kOld, "src"}));
}

TEST_F(CopyFileTest, MissingSourceFailsBeforeAnythingIsWritten) {
  dir_.Write("dst", "old");
  std::string src = U8(dir_ / "missing");
  Error err = CopyFile(src, U8(dir_ / "dst"), clock_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("open " + src + ": ")) << err.text();
  EXPECT_GT(err.text().size(), ("open " + src + ": ").size()) << "no system message";
  EXPECT_EQ(bm::testing::FileNames(dir_.path()), std::vector<std::string>{"dst"});
  EXPECT_EQ(ReadFile(dir_ / "dst"), "old");
}

TEST_F(CopyFileTest, UnreadableSourceLeavesNoPartialFile) {
  // A folder opens on some systems and fails at the first read on others.
  fs::create_directory(dir_ / "folder");
  dir_.Write("dst", "old");
  Error err = CopyFile(U8(dir_ / "folder"), U8(dir_ / "dst"), clock_);
  ASSERT_TRUE(err);
  EXPECT_EQ(bm::testing::FileNames(dir_.path()), (std::vector<std::string>{"dst", "folder"}));
  EXPECT_EQ(ReadFile(dir_ / "dst"), "old");
}

TEST_F(CopyFileTest, MissingDestinationFolderFailsAtTheNewFile) {
  auto src = dir_.Write("src", "x");
  std::string dst = U8(dir_ / "nowhere" / "dst");
  Error err = CopyFile(U8(src), dst, clock_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("open " + dst + ".new: ")) << err.text();
  EXPECT_EQ(bm::testing::FileNames(dir_.path()), std::vector<std::string>{"src"});
}

// The stick test's other ways: Windows' unbuffered copy, the copy into space
// reserved beforehand, and the flush after each.
TEST(CopyWays, CopyUnbufferedOrIntoReservedSpaceThenFlush) {
  bm::testing::TempDir dir;
  const int64_t size = 9 * 1048576 + 123;  // the last 4 MB piece is a short one
  std::mt19937 rng(11);
  std::string made(static_cast<size_t>(size), '\0');
  for (char& c : made) c = static_cast<char>(rng());
  const std::string source = U8(dir.Write("bm-usbtest.bin", made));

  const std::string copied = U8(dir / "copied.bin");
  Error e = CopyUnbuffered(source, copied);
  ASSERT_FALSE(e) << e.text();
  EXPECT_TRUE(ReadFile(copied) == made);
  EXPECT_FALSE(FlushFile(copied));
  EXPECT_TRUE(ReadFile(copied) == made);

  const std::string gone = U8(dir / "gone.bin");
  const std::string reserved = U8(dir / "reserved.bin");
  EXPECT_TRUE(CopyReserved(gone, reserved, size));
  EXPECT_TRUE(CopyUnbuffered(gone, copied));
  EXPECT_TRUE(FlushFile(gone));
  EXPECT_FALSE(fs::exists(gone));

  dir.Write("reserved.bin", std::string(20 * 1048576, 'x'));  // a longer file is emptied first
  e = CopyReserved(source, reserved, size);
#ifdef _WIN32
  if (e && e.text() == "reserving space: Call not implemented.")
    GTEST_SKIP() << "Wine does not implement FileAllocationInfo: " << e.text();
#endif
  ASSERT_FALSE(e) << e.text();
  EXPECT_TRUE(ReadFile(reserved) == made);
}

}  // namespace
}  // namespace bm::winsys
