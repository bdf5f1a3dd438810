#include "winsys/copy.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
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
  // The time of clock_ in nanoseconds: 1797481997 seconds * 1000000000 + 42.
  const std::string kOld = "dst.old-1797481997000000042";
};

TEST_F(CopyFileTest, CopiesAcrossBufferBoundaries) {
  std::mt19937 rng(7);
  // 3145745 bytes: three buffers of 1 MiB and 17 bytes more, so copyAll has to go on after a full
  // read and pass on a short one.
  std::string content(3 * 1048576 + 17, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  auto src = dir_.Write("src", content);
  Error err = CopyFile(U8(src), U8(dir_ / "dst"), clock_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadFile(dir_ / "dst"), content);
  EXPECT_EQ(bm::testing::FileNames(dir_.path()), (std::vector<std::string>{"dst", "src"}));
}

// The first read already gives 0, so nothing is written, yet the destination must appear.
TEST_F(CopyFileTest, CopiesAnEmptyFile) {
  auto src = dir_.Write("src", "");
  Error err = CopyFile(U8(src), U8(dir_ / "dst"), clock_);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(ReadFile(dir_ / "dst"), "");
}

TEST_F(CopyFileTest, MovesAnExistingDestinationAside) {
  auto src = dir_.Write("src", "new program");
  dir_.Write("dst", "old program");
  // A stale ".new" file must neither stop the copy nor show up in its result; the list of names
  // below no longer has it.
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
  // No ".old-" name either: the copy fails before CopyFile gets to moving "dst" aside.
  EXPECT_EQ(bm::testing::FileNames(dir_.path()), (std::vector<std::string>{"dst", "folder"}));
  EXPECT_EQ(ReadFile(dir_ / "dst"), "old");
}

TEST_F(CopyFileTest, MissingDestinationFolderFailsAtTheNewFile) {
  auto src = dir_.Write("src", "x");
  std::string dst = U8(dir_ / "nowhere" / "dst");
  Error err = CopyFile(U8(src), dst, clock_);
  ASSERT_TRUE(err);
  // The ".new" file is the first thing made on the destination's side, so the error names it and
  // not dst.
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

#ifndef _WIN32
// How many pages of length bytes at offset of the file are in the system's cache.
size_t cachedPages(const std::string& path, int64_t offset, int64_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  void* map = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, offset);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((static_cast<size_t>(length) + page - 1) / page);
  size_t n = 0;
  if (::mincore(map, static_cast<size_t>(length), in.data()) == 0)
    n = static_cast<size_t>(
        std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
  ::munmap(map, static_cast<size_t>(length));
  return n;
}

// The bytes asked for come into the cache before anyone reads them, and only those.
TEST(ReadAheadTest, BringsTheAskedRangeIntoTheCache) {
  bm::testing::TempDir dir;
  constexpr int64_t kHalf = 4 * 1048576;
  const std::string path = U8(dir.Write("download.iso", std::string(2 * kHalf, 'w')));
  const size_t pages = static_cast<size_t>(kHalf / ::sysconf(_SC_PAGESIZE));
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  }
  if (cachedPages(path, 0, 2 * kHalf) != 0)
    GTEST_SKIP() << "this file system keeps its files' pages in memory";

  auto ahead = ReadAhead::Open(path);
  ASSERT_TRUE(ahead) << ahead.error().text();
  Error e = ahead->Ask(kHalf, kHalf);
  ASSERT_FALSE(e) << e.text();
  // The reads were only started; they end in a moment unless none was asked for.
  for (int i = 0; i < 3000 && cachedPages(path, kHalf, kHalf) < pages; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cachedPages(path, kHalf, kHalf), pages);
  EXPECT_EQ(cachedPages(path, 0, kHalf), 0u);

  EXPECT_FALSE(ReadAhead::Open(U8(dir / "gone.iso")));
}
#endif

}  // namespace
}  // namespace bm::winsys
