/*
 * Tests File and the path functions on real files, in a temporary folder for each test: which
 * failures count as ErrNotFound, reads and writes at offsets beyond the end and above 4 GiB, large
 * transfers, and the start of error texts. Two helpers turn text into byte spans and back. Many
 * checks read ASSERT_FALSE(call), as an Error is true when it holds a failure.
 */
#include "winsys/file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "winsys/syserror.h"

namespace bm::winsys {
namespace {

using bm::testing::U8;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The text found at offset, cut to the count ReadAt gave; a failed read is reported and gives an
// empty string. The '?' filler would show bytes that were counted but not filled in.
std::string readAt(File& f, size_t size, int64_t offset) {
  std::string buf(size, '?');
  auto n = f.ReadAt({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, offset);
  EXPECT_TRUE(n.ok()) << n.error().text();
  buf.resize(n.value_or(0));
  return buf;
}

// On POSIX the first two cases fail with ENOENT and the third with ENOTDIR, and both must count as
// not found. A folder may open there and fail only at the read, which must stay a different error.
TEST(FileErrors, OnlyANameThatIsNotThereIsNotFound) {
  bm::testing::TempDir dir;
  dir.Write("file", "x");
  std::filesystem::create_directory(dir / "folder");
  struct {
    std::string path;
    bool not_found;
  } cases[] = {
      {U8(dir / "missing"), true},
      {U8(dir / "missing" / "f"), true},
      {U8(dir / "file" / "f"), true},  // a file where a folder should be
      {U8(dir / "folder"), false},     // there, but no file to read
  };
  for (const auto& c : cases) {
    auto text = ReadWholeFile(c.path);
    ASSERT_FALSE(text) << c.path;
    EXPECT_EQ(text.error().Is(ErrNotFound), c.not_found) << c.path << ": " << text.error().text();
  }
}

TEST(FilePositional, WritesAndReadsAtOffsets) {
  bm::testing::TempDir dir;
  std::string path = U8(dir / "f");
  auto f = File::Create(path);
  ASSERT_TRUE(f.ok()) << f.error().text();

  // Out of order and beyond the end: the gap reads as zeros.
  ASSERT_FALSE(f->WriteAt(bytesOf("world"), 70000));
  ASSERT_FALSE(f->WriteAt(bytesOf("hello"), 3));
  // Replaces the "h" alone, so bytes 3 to 7 now read "Jello".
  ASSERT_FALSE(f->WriteAt(bytesOf("J"), 3));
  // "world" ends the file: 70000 + 5 bytes. The later writes near the start must not change that.
  EXPECT_EQ(FileSize(path).value_or(0), 70005u);
  EXPECT_EQ(readAt(*f, 8, 0), std::string("\0\0\0Jello", 8));
  EXPECT_EQ(readAt(*f, 4, 69998), std::string("\0\0wo", 4));
  // Past the end: fewer bytes, then none.
  EXPECT_EQ(readAt(*f, 10, 70002), "rld");
  EXPECT_EQ(readAt(*f, 10, 80000), "");

  // Cuts after "Je": bytes 0 to 4 stay, so a read of 10 gives 5.
  ASSERT_FALSE(f->SetLength(5));
  EXPECT_EQ(readAt(*f, 10, 0), std::string("\0\0\0Je", 5));
  // 12 GiB, so that a size or offset squeezed into 32 bits would show.
  ASSERT_FALSE(f->SetLength(int64_t{3} << 32));  // sparse where the system allows
  EXPECT_EQ(FileSize(path).value_or(0), uint64_t{3} << 32);
  EXPECT_EQ(readAt(*f, 4, (int64_t{3} << 32) - 2), std::string(2, '\0'));
  ASSERT_FALSE(f->WriteAt(bytesOf("end"), (int64_t{3} << 32) + 1));
  // Starts at the last byte before the old end: that zero, the gap's one zero and "end" make 5
  // bytes of the 8 asked for.
  EXPECT_EQ(readAt(*f, 8, (int64_t{3} << 32) - 1), std::string("\0\0end", 5));
  ASSERT_FALSE(f->Sync());
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(FileSize(path).value_or(0), (uint64_t{3} << 32) + 4);
}

TEST(FilePositional, LargeSpansWhole) {
  bm::testing::TempDir dir;
  std::string path = U8(dir / "f");
  auto f = File::Create(path);
  ASSERT_TRUE(f.ok()) << f.error().text();
  std::vector<uint8_t> data(5 * 1048576 + 3);
  // i * 7 alone repeats every 256 bytes; adding i / 4096 makes neighbouring blocks of 4096 differ,
  // so a part written one block off is noticed.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  ASSERT_FALSE(f->WriteAt(data, 12345));
  // 100 bytes more than were written, so ReadAt has to stop at the end of the file and count only
  // what it read.
  std::vector<uint8_t> back(data.size() + 100);
  auto n = f->ReadAt(back, 12345);
  ASSERT_TRUE(n.ok()) << n.error().text();
  ASSERT_EQ(*n, data.size());
  back.resize(*n);
  EXPECT_TRUE(back == data);
}

TEST(FilePositional, ErrorsNameTheFile) {
  bm::testing::TempDir dir;
  std::string path = U8(dir / "f");
  ASSERT_FALSE(File::Create(path)->Close());
  auto f = File::Open(path);  // read-only
  ASSERT_TRUE(f.ok()) << f.error().text();
  Error err = f->WriteAt(bytesOf("x"), 0);
  // rfind from position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(err.text().rfind("write " + path + ": ", 0), 0u) << err.text();
  err = f->SetLength(10);
  EXPECT_EQ(err.text().rfind("truncate " + path + ": ", 0), 0u) << err.text();
}

TEST(File, CreateNewNeverOpensAFileThatWasThere) {
  bm::testing::TempDir dir;
  std::filesystem::path there = dir.Write("stick-1.iso", "earlier");
  // The refusal must leave the content alone, where Create would have emptied the file.
  EXPECT_FALSE(File::CreateNew(U8(there)).ok());
  EXPECT_EQ(bm::testing::ReadFile(there), "earlier");
  auto fresh = File::CreateNew(U8(dir / "stick-2.iso"));
  ASSERT_TRUE(fresh) << fresh.error().text();
  ASSERT_TRUE(fresh->Write("new").ok());
  ASSERT_TRUE(fresh->Close().ok());
  EXPECT_EQ(bm::testing::ReadFile(dir / "stick-2.iso"), "new");
}

}  // namespace
}  // namespace bm::winsys
