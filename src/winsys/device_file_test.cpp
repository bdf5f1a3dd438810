#include "winsys/device_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "winsys/file.h"

#ifndef _WIN32
#include "testing/ext4_mount.h"
#endif

namespace bm::winsys {
namespace {

constexpr size_t kPiece = DeviceFile::kPiece;

// Bytes that differ from piece to piece and from sector to sector.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// All of the file, asked for in reads of `ask` bytes.
Result<std::string> readAll(DeviceFile& f, size_t ask) {
  std::string out;
  std::vector<uint8_t> buf(ask);
  for (;;) {
    auto n = f.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(DeviceFile, FilesOfAnySizeReadWholeInReadsOfAnyLength) {
  testing::TempDir dir;
  // The ends of whole sectors and pieces, and a little either side of them.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, kPiece - 1,
                      kPiece, kPiece + 1, 2 * kPiece + 12345}) {
    const std::string bytes = pattern(size);
    const std::string path = testing::U8(dir.Write("f" + std::to_string(size), bytes));
    for (size_t ask : {size_t{7}, size_t{100003}, 3 * kPiece}) {
      auto f = DeviceFile::Open(path);
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_EQ((*f)->Size(), static_cast<int64_t>(size));
      auto got = readAll(**f, ask);
      ASSERT_TRUE(got) << size << " in " << ask << ": " << got.error().text();
      EXPECT_EQ(got->size(), size) << "in reads of " << ask;
      EXPECT_TRUE(*got == bytes) << size << " in reads of " << ask;
      std::vector<uint8_t> more(16);
      auto after = (*f)->Read(more);
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, 0u) << "more after the end";
    }
  }
}

TEST(DeviceFile, AMissingFileIsNamed) {
  testing::TempDir dir;
  const std::string path = testing::U8(dir / "none");
  auto f = DeviceFile::Open(path);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().text().starts_with("open " + path + ": ")) << f.error().text();
}

#ifndef _WIN32

// The file's bytes changed on the device behind the mounted file system,
// whose cache still holds them as written: a plain read sees the old bytes,
// the device file the new ones. Plain ext4 takes O_DIRECT; with data=journal
// it takes the flag and still reads through the cache, which only the
// dropping of the file's pages gets past.
TEST(DeviceFile, ReadsWhatTheDeviceHoldsNotWhatTheCacheHolds) {
  if (std::string why = testing::Ext4Mount::Missing(); !why.empty()) GTEST_SKIP() << why;
  int skipped = 0;
  for (const char* options : {"", "data=journal"}) {
    SCOPED_TRACE(std::string("ext4 mounted with \"") + options + "\"");
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "stick");
    auto mount = testing::Ext4Mount::Make(dir / "stick.ext4", 64 << 20, dir / "stick", options);
    ASSERT_TRUE(mount) << mount.error().text();
    const std::string written = pattern(kPiece + 54321);
    const std::string path = testing::U8(dir / "stick" / "image");
    {
      auto f = File::Create(path);
      ASSERT_TRUE(f) << f.error().text();
      ASSERT_FALSE(f->Write(written));
      ASSERT_FALSE(f->Close());
    }
    const size_t at = kPiece + 1000;
    std::string lost = written;
    for (size_t i = at; i < at + 8; i++) lost[i] = static_cast<char>(~lost[i]);
    {
      auto pin = testing::CachePin::Make(dir / "stick" / "image");
      ASSERT_TRUE(pin) << pin.error().text();
      ASSERT_FALSE((*mount)->ChangeOnDevice(
          dir / "stick" / "image", static_cast<int64_t>(at),
          std::span(reinterpret_cast<const uint8_t*>(lost.data()) + at, 8)));
      auto cached = ReadWholeFile(path);
      ASSERT_TRUE(cached) << cached.error().text();
      // Seen a few times in a hundred runs beside the whole suite, with other
      // mounts coming and going: the system read the pages again from the
      // device, and this round cannot tell the two reads apart.
      if (*cached != written) {
        skipped++;
        continue;
      }
    }
    auto f = DeviceFile::Open(path);
    ASSERT_TRUE(f) << f.error().text();
    auto got = readAll(**f, 100003);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == lost) << "the device file read the cache";
  }
  if (skipped == 2) GTEST_SKIP() << "the system's cache never held the file as written";
}

#endif  // _WIN32

}  // namespace
}  // namespace bm::winsys
