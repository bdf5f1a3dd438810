#include "vhdx/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/guid.h"
#include "base/utf16.h"
#include "testing/temp_dir.h"
#include "winsys/file.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace bm::vhdx {
namespace {

using Bytes = std::vector<uint8_t>;
using bm::testing::U8;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kBlock = 2 * kMiB;
constexpr int64_t k64TiB = int64_t{64} << 40;
constexpr uint64_t kPresent = 6;

Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng() | 1);  // never zero
  return b;
}

uint64_t le(const std::string& file, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; i++)
    v |= uint64_t{static_cast<uint8_t>(file.at(at + i))} << (8 * i);
  return v;
}

// The BAT entries of a closed file, read through its region table.
std::vector<uint64_t> batOf(const std::string& file) {
  EXPECT_EQ(le(file, 192 * 1024 + 32, 8), uint64_t(3 * kMiB)) << "BAT offset";
  size_t length = le(file, 192 * 1024 + 40, 4);
  std::vector<uint64_t> bat(length / 8);
  for (size_t i = 0; i < bat.size(); i++) bat[i] = le(file, 3 * kMiB + i * 8, 8);
  return bat;
}

// Output and exit code of a shell command line.
struct Ran {
  int code;
  std::string output;
};
Ran run(const std::string& command) {
#ifdef _WIN32
  return {-1, "no shell under Wine: " + command};
#else
  Ran r{-1, ""};
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
#endif
}

std::string shellQuoted(const std::string& path) { return "'" + path + "'"; }

// A VHDX file and the raw disk image it should equal, written side by side.
class Twin {
 public:
  Twin(const testing::TempDir& dir, int64_t size, uint32_t logical, uint32_t physical)
      : size_(size),
        logical_(logical),
        vhdx_(U8(dir / "out.vhdx")),
        raw_path_(U8(dir / "raw.img")) {
    auto w = Writer::Create(vhdx_, size, logical, physical);
    EXPECT_TRUE(w.ok()) << w.error().text();
    if (w) w_ = std::move(*w);
    auto raw = winsys::File::Create(raw_path_);
    EXPECT_TRUE(raw.ok()) << raw.error().text();
    if (raw) raw_ = std::move(*raw);
    EXPECT_FALSE(raw_.SetLength(size));
  }

  void Write(int64_t offset, const Bytes& b) {
    ASSERT_EQ(w_->WriteAt(b, offset).text(), "");
    ASSERT_EQ(raw_.WriteAt(b, offset).text(), "");
  }

  // What the writer reads back equals the raw image.
  void ExpectReadsLikeRaw(int64_t offset, size_t length) {
    Bytes got(length, 0xEE), want(length);
    ASSERT_FALSE(w_->ReadAt(got, offset));
    auto n = raw_.ReadAt(want, offset);
    ASSERT_TRUE(n.ok() && *n == length);
    EXPECT_TRUE(got == want) << "at " << offset << "+" << length;
  }

  void Close() {
    ASSERT_FALSE(w_->Close());
    ASSERT_FALSE(raw_.Close());
  }

  // qemu-img finds the closed file sound and of the right size.
  void ExpectQemuSound() {
    Ran check = run("qemu-img check -f vhdx " + qemuPath());
    EXPECT_EQ(check.code, 0) << check.output;
    Ran info = run("qemu-img info -f vhdx --output=json " + qemuPath());
    EXPECT_EQ(info.code, 0) << info.output;
    EXPECT_NE(info.output.find("\"virtual-size\": " + std::to_string(size_) + ","),
              std::string::npos)
        << info.output;
  }

  // qemu-img reads the whole disk as the raw image (a few seconds for 4 GiB).
  void ExpectQemuEqualsRaw() {
    Ran compare =
        run("qemu-img compare -f raw " + shellQuoted(raw_path_) + " -F vhdx " + qemuPath());
    EXPECT_EQ(compare.code, 0) << compare.output;
  }

  // qemu-io reads length bytes at offset, all equal to pattern.
  void ExpectQemuReads(int64_t offset, int64_t length, uint8_t pattern) {
    Ran read = run(fmt::format("qemu-io -f vhdx -r -c 'read -P {} {} {}' {}", pattern, offset,
                               length, qemuPath()));
    EXPECT_EQ(read.code, 0) << read.output;
  }

  const std::string& path() const { return vhdx_; }

 private:
  // qemu-img opens VHDX files of 512-byte logical sectors only. Below 2,048
  // data blocks no sector bitmap entry is in the table, so a file of
  // 4,096-byte sectors differs from one of 512-byte sectors in that metadata
  // item alone: a copy relabelled to 512 shows qemu the same contents.
  std::string qemuPath() {
    if (logical_ == 512) return shellQuoted(vhdx_);
    EXPECT_LE(size_, 2048 * kBlock);
    std::string file = testing::ReadFile(vhdx_);
    const size_t item = 2 * kMiB + 65536 + 3 * 64;
    EXPECT_EQ(le(file, item, 4), 4096u);
    file.replace(item, 4, std::string("\0\2\0\0", 4));
    std::string path = vhdx_ + ".512";
    auto f = winsys::File::Create(path);
    EXPECT_TRUE(f.ok() && !f->Write(file));
    return shellQuoted(path);
  }

  int64_t size_;
  uint32_t logical_;
  std::string vhdx_, raw_path_;
  std::unique_ptr<Writer> w_;
  winsys::File raw_;
};

struct Put {
  int64_t offset;
  size_t length;
  bool zero;  // all zero bytes, else random non-zero ones
};

TEST(VhdxWriterQemu, ReadsWhatWasWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "qemu-img is not there under Wine";
#else
  struct Case {
    const char* name;
    int64_t size;
    uint32_t logical, physical;
    std::vector<Put> puts;
  };
  const int64_t k4G = int64_t{4} << 30;
  const Case cases[] = {
      {"nothing written", 64 * kMiB, 512, 512, {}},
      {"scattered",
       64 * kMiB,
       512,
       512,
       {
           {kMiB + 3, 5 * kMiB, false},         // starts and ends inside blocks
           {20 * kMiB, 4 * kMiB, true},         // zeros: no block
           {2 * kBlock - 50, 100, false},       // across a block boundary
           {2 * kMiB + 4096, kMiB, true},       // zeros over written data
           {64 * kMiB - 512, 512, false},       // the last sector
           {40 * kMiB + 7, 1, false},           // one byte
           {10 * kMiB + 100, 3 * kMiB, false},  // a later block first, then
           {8 * kMiB, 2 * kMiB + 100, false},   // an earlier one
           {kMiB + 3 + kMiB, kMiB / 2, false},  // overwritten in place
       }},
      {"4096-byte sectors",
       kMiB * 1024,
       4096,
       4096,
       {{0, 4096, false}, {500 * kMiB + 4096, 3 * kMiB, false}, {1024 * kMiB - 4096, 4096, false}}},
      {"512-byte sectors on 4096-byte physical ones",
       10 * kMiB + 512,  // not a whole number of blocks
       512,
       4096,
       {{10 * kMiB, 512, false}, {kMiB, 3 * kMiB, false}}},
      {"across a sector bitmap entry",
       k4G + 16 * kMiB,
       512,
       512,
       {{2047 * kBlock - kMiB, 10 * kMiB, false}, {k4G + 16 * kMiB - 1, 1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Twin twin(dir, c.size, c.logical, c.physical);
    uint32_t seed = 1;
    for (const Put& p : c.puts)
      twin.Write(p.offset, p.zero ? Bytes(p.length) : randomBytes(p.length, seed++));
    for (const Put& p : c.puts) {
      int64_t from = std::max<int64_t>(0, p.offset - kMiB);
      twin.ExpectReadsLikeRaw(from, std::min<int64_t>(c.size - from, p.length + 2 * kMiB));
    }
    twin.Close();
    twin.ExpectQemuSound();
    twin.ExpectQemuEqualsRaw();
  }
#endif
}

// Sizes of the allocation table, shown by writing the last byte of the disk:
// its block is the first placed, and its entry is the table's last. (qemu
// reads parts only: comparing a 256 GiB disk whole takes minutes.)
TEST(VhdxWriter, TableSizes) {
  struct Case {
    int64_t size;
    uint32_t logical;
    size_t entries;
    int64_t batRegion, firstBlock;
  };
  const Case cases[] = {
      {int64_t{256} << 30, 512, 131135, 2 * kMiB, 5 * kMiB},
      {int64_t{1} << 30, 4096, 512, kMiB, 4 * kMiB},
      {2048 * kBlock, 512, 2048, kMiB, 4 * kMiB},        // no bitmap entry after the last run
      {2049 * kBlock - 512, 512, 2050, kMiB, 4 * kMiB},  // one after the first run
      {(int64_t{32} << 30) + 4096, 4096, 16386, kMiB, 4 * kMiB},
      {131072 * kBlock + kBlock, 512, 131137, 2 * kMiB, 5 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    testing::TempDir dir;
    Twin twin(dir, c.size, c.logical, c.logical);
    twin.Write(c.size - 1, {0x5A});
    twin.Close();
    std::string file = testing::ReadFile(twin.path());
    EXPECT_EQ(int64_t(file.size()), c.firstBlock + kBlock);
    std::vector<uint64_t> bat = batOf(file);
    EXPECT_EQ(int64_t(bat.size() * 8), c.batRegion);
    for (size_t i = 0; i < bat.size(); i++) {
      uint64_t want = i + 1 == c.entries ? uint64_t(c.firstBlock) | kPresent : 0;
      EXPECT_EQ(bat[i], want) << "entry " << i;
    }
#ifndef _WIN32
    if (c.logical == 512 || c.size <= 2048 * kBlock) {
      twin.ExpectQemuSound();
      twin.ExpectQemuReads(c.size - kBlock, kBlock - 1, 0);
      twin.ExpectQemuReads(c.size - 1, 1, 0x5A);
    }
#endif
  }
}

// Blocks are placed in the order of their first non-zero data, each at its
// own entry.
TEST(VhdxWriter, PlacesBlocksInOrderOfFirstData) {
  struct Case {
    const char* name;
    int64_t size;
    uint32_t logical;
    std::vector<int64_t> bytesAt;     // one non-zero byte each, in this order
    std::vector<size_t> wantIndexes;  // the entries placed, in placing order
  };
  const Case cases[] = {
      {"two blocks", 64 * kMiB, 512, {2097151, 2097152}, {0, 1}},
      {"later one first", 64 * kMiB, 512, {2097152, 2097151}, {1, 0}},
      {"same block twice", 64 * kMiB, 512, {5 * kMiB, 4 * kMiB, 6 * kMiB}, {2, 3}},
      {"after a sector bitmap entry",
       2050 * kBlock,
       512,
       {2048 * kBlock, 2047 * kBlock},
       {2049, 2047}},
      {"4096-byte sectors", 16385 * kBlock, 4096, {16384 * kBlock + 1}, {16385}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Twin twin(dir, c.size, c.logical, 512);
    for (int64_t at : c.bytesAt) twin.Write(at, {1});
    twin.Close();
    std::string file = testing::ReadFile(twin.path());
    std::vector<uint64_t> bat = batOf(file);
    const uint64_t first = 4 * kMiB;
    std::vector<uint64_t> want(bat.size());
    for (size_t k = 0; k < c.wantIndexes.size(); k++)
      want.at(c.wantIndexes[k]) = (first + k * kBlock) | kPresent;
    EXPECT_TRUE(bat == want);
    EXPECT_EQ(file.size(), first + c.wantIndexes.size() * kBlock);
#ifndef _WIN32
    if (c.logical == 512 || c.size <= 2048 * kBlock) {
      twin.ExpectQemuSound();
      twin.ExpectQemuEqualsRaw();
    }
#endif
  }
}

TEST(VhdxWriter, ZerosPlaceNoBlock) {
  testing::TempDir dir;
  std::string path = U8(dir / "z.vhdx");
  auto w = Writer::Create(path, 64 * kMiB, 512, 512);
  ASSERT_TRUE(w.ok()) << w.error().text();
  ASSERT_FALSE((*w)->WriteAt(Bytes(4 * kMiB), 0));
  Bytes back(4 * kMiB, 0xEE);
  ASSERT_FALSE((*w)->ReadAt(back, 0));
  EXPECT_TRUE(back == Bytes(4 * kMiB));
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(winsys::FileSize(path).value_or(0), uint64_t(4 * kMiB));  // right after the BAT
  for (uint64_t entry : batOf(testing::ReadFile(dir / "z.vhdx"))) EXPECT_EQ(entry, 0u);
}

// Bytes known to be zeros take no room where nothing was written, and
// clear what a block holds already.
TEST(VhdxWriter, KnownZerosPlaceNoBlockButClearData) {
  testing::TempDir dir;
  std::string path = U8(dir / "k.vhdx");
  auto w = Writer::Create(path, 64 * kMiB, 512, 512);
  ASSERT_TRUE(w.ok()) << w.error().text();
  ASSERT_FALSE((*w)->WriteAt(randomBytes(512, 3), 6 * kMiB));  // block 3
  ASSERT_FALSE((*w)->WriteZeros(Bytes(4 * kMiB), 4 * kMiB));   // blocks 2 and 3
  Bytes back(4 * kMiB, 0xEE);
  ASSERT_FALSE((*w)->ReadAt(back, 4 * kMiB));
  EXPECT_TRUE(back == Bytes(4 * kMiB));
  ASSERT_FALSE((*w)->Close());
  std::vector<uint64_t> bat = batOf(testing::ReadFile(path));
  EXPECT_EQ(bat.at(2), 0u);
  EXPECT_EQ(bat.at(3), uint64_t(4 * kMiB) | kPresent);
  EXPECT_EQ(winsys::FileSize(path).value_or(0), uint64_t(6 * kMiB));
}

// A block written in its first sector only reads back as those bytes and
// zeros, while the block still ends beyond the end of the file and after a
// later block has put a hole in front of its own data.
TEST(VhdxWriter, UntouchedPartsOfABlockReadAsZeros) {
  testing::TempDir dir;
  std::string path = U8(dir / "p.vhdx");
  auto w = Writer::Create(path, 64 * kMiB, 512, 512);
  ASSERT_TRUE(w.ok()) << w.error().text();
  Bytes sector = randomBytes(512, 9);
  auto expectReads = [&](const Bytes& want) {
    Bytes got(want.size(), 0xEE);
    ASSERT_FALSE((*w)->ReadAt(got, 6 * kMiB - 512));
    EXPECT_TRUE(got == want);
  };
  Bytes want(4 * kMiB + 1024);
  auto place = [&](size_t at) { std::copy(sector.begin(), sector.end(), want.begin() + at); };

  ASSERT_FALSE((*w)->WriteAt(sector, 6 * kMiB));
  EXPECT_EQ(winsys::FileSize(path).value_or(0), uint64_t(4 * kMiB + 512));
  place(512);
  expectReads(want);

  ASSERT_FALSE((*w)->WriteAt(sector, 10 * kMiB - 512));  // the next block, from its end
  place(4 * kMiB);
  expectReads(want);

  ASSERT_FALSE((*w)->Close());
  std::string file = testing::ReadFile(path);
  std::string s(sector.begin(), sector.end());
  EXPECT_EQ(file, file.substr(0, 4 * kMiB) + s + std::string(4 * kMiB - 1024, '\0') + s);
}

TEST(VhdxWriter, RefusesWhatIsOutsideTheDisk) {
  const int64_t size = 64 * kMiB;
  testing::TempDir dir;
  std::string path = U8(dir / "o.vhdx");
  auto w = Writer::Create(path, size, 512, 512);
  ASSERT_TRUE(w.ok()) << w.error().text();
  struct Case {
    int64_t offset;
    size_t length;
    const char* wantWrite;
  };
  const Case cases[] = {
      {size - 5, 10, "vhdx: write at 67108859+10 is outside the 67108864-byte disk"},
      {-1, 1, "vhdx: write at -1+1 is outside the 67108864-byte disk"},
      {size, 1, "vhdx: write at 67108864+1 is outside the 67108864-byte disk"},
      {size + 1, 0, "vhdx: write at 67108865+0 is outside the 67108864-byte disk"},
      {INT64_MAX, 2, "vhdx: write at 9223372036854775807+2 is outside the 67108864-byte disk"},
  };
  for (const Case& c : cases) {
    Bytes b = randomBytes(c.length, 3);
    EXPECT_EQ((*w)->WriteAt(b, c.offset).text(), c.wantWrite);
    std::string wantRead = c.wantWrite;
    wantRead.replace(6, 5, "read");
    EXPECT_EQ((*w)->ReadAt(b, c.offset).text(), wantRead);
  }
  // The edges themselves are inside.
  Bytes none;
  EXPECT_FALSE((*w)->WriteAt(none, size));
  EXPECT_FALSE((*w)->ReadAt(none, size));
  Bytes one(1, 0);
  EXPECT_FALSE((*w)->WriteAt(one, size - 1));
  EXPECT_FALSE((*w)->ReadAt(one, size - 1));

  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(winsys::FileSize(path).value_or(0), uint64_t(4 * kMiB));
  for (uint64_t entry : batOf(testing::ReadFile(path))) EXPECT_EQ(entry, 0u);
}

TEST(VhdxWriter, CreateRefusals) {
  struct Case {
    int64_t size;
    uint32_t logical;
    const char* want;
  };
  const Case cases[] = {
      {kMiB, 1024, "vhdx: logical sector size 1024 not supported"},
      {kMiB, 0, "vhdx: logical sector size 0 not supported"},
      {k64TiB + 1, 512, "vhdx: invalid disk size 70368744177665"},
      {k64TiB + 4096, 4096, "vhdx: invalid disk size 70368744181760"},
      {0, 512, "vhdx: invalid disk size 0"},
      {-512, 512, "vhdx: invalid disk size -512"},
      {kMiB + 1, 512, "vhdx: invalid disk size 1048577"},
      {kMiB + 512, 4096, "vhdx: invalid disk size 1049088"},
  };
  testing::TempDir dir;
  std::string path = U8(dir / "r.vhdx");
  for (const Case& c : cases) {
    auto w = Writer::Create(path, c.size, c.logical, 512);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), c.want);
    EXPECT_FALSE(winsys::FileExists(path));
  }
  // File errors pass through unchanged.
  std::string missing = U8(dir / "no such folder" / "r.vhdx");
  auto w = Writer::Create(missing, kMiB, 512, 512);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), winsys::File::Create(missing).error().text());
}

// The largest disk is accepted without writing its size to the file.
TEST(VhdxWriter, LargestDisk) {
  for (uint32_t logical : {512u, 4096u}) {
    SCOPED_TRACE(logical);
    testing::TempDir dir;
    std::string path = U8(dir / "big.vhdx");
    auto w = Writer::Create(path, k64TiB, logical, logical);
    ASSERT_TRUE(w.ok()) << w.error().text();
    EXPECT_EQ(winsys::FileSize(path).value_or(0), uint64_t(3 * kMiB));
    Bytes b = randomBytes(4096, 5), back(4096);
    ASSERT_FALSE((*w)->WriteAt(b, k64TiB - 4096));
    ASSERT_FALSE((*w)->ReadAt(back, k64TiB - 4096));
    EXPECT_TRUE(back == b);
    (*w)->Abort();
    EXPECT_FALSE(winsys::FileExists(path));
  }
}

TEST(VhdxWriter, Lifecycle) {
  testing::TempDir dir;
  std::string path = U8(dir / "l.vhdx");
  Bytes b(512, 1);
  {
    auto w = Writer::Create(path, 64 * kMiB, 512, 512);
    ASSERT_TRUE(w.ok()) << w.error().text();
    ASSERT_FALSE((*w)->WriteAt(b, 0));
    ASSERT_FALSE((*w)->Close());
    EXPECT_FALSE((*w)->Close());
    EXPECT_EQ((*w)->WriteAt(b, 0).text(), "vhdx: writer closed");
    EXPECT_EQ((*w)->ReadAt(b, 0).text(), "vhdx: writer closed");
  }
  // Closed: the file stays when the writer goes.
  EXPECT_EQ(winsys::FileSize(path).value_or(0), uint64_t(6 * kMiB));
  {
    // An existing file is emptied.
    auto w = Writer::Create(path, 64 * kMiB, 512, 512);
    ASSERT_TRUE(w.ok()) << w.error().text();
    EXPECT_EQ(winsys::FileSize(path).value_or(0), uint64_t(3 * kMiB));
    ASSERT_FALSE((*w)->Close());
    EXPECT_TRUE(winsys::FileExists(path));
    (*w)->Abort();  // after Close: the finished file goes
    EXPECT_FALSE(winsys::FileExists(path));
    EXPECT_EQ((*w)->WriteAt(b, 0).text(), "vhdx: writer closed");
    EXPECT_FALSE((*w)->Close());
  }
  {
    auto w = Writer::Create(path, 64 * kMiB, 512, 512);
    ASSERT_TRUE(w.ok()) << w.error().text();
    ASSERT_FALSE((*w)->WriteAt(b, 0));
    (*w)->Abort();
    EXPECT_FALSE(winsys::FileExists(path));
    EXPECT_EQ((*w)->ReadAt(b, 0).text(), "vhdx: writer closed");
  }
  {
    auto w = Writer::Create(path, 64 * kMiB, 512, 512);
    ASSERT_TRUE(w.ok()) << w.error().text();
    ASSERT_FALSE((*w)->WriteAt(b, 0));
  }
  // Neither closed nor aborted: gone with the writer.
  EXPECT_FALSE(winsys::FileExists(path));
}

// Beside its final name: a reader of that name sees the older file until
// Close puts the finished one there in one step.
TEST(VhdxWriter, BesideTheFinalName) {
  testing::TempDir dir;
  const std::string path = U8(dir / "b.vhdx"), part = path + ".part";
  dir.Write("b.vhdx", "an older copy");
  Bytes b(512, 1);
  auto w = Writer::CreateBeside(path, 64 * kMiB, 512, 512);
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(winsys::FileSize(part).value_or(0), uint64_t(3 * kMiB));
  ASSERT_FALSE((*w)->WriteAt(b, 0));
  EXPECT_EQ(testing::ReadFile(path), "an older copy");
  ASSERT_FALSE((*w)->Close());
  EXPECT_FALSE(winsys::FileExists(part));
  EXPECT_EQ(winsys::FileSize(path).value_or(0), uint64_t(6 * kMiB));

  // Aborted or dropped before Close, the working file goes and the older file stays.
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort);
    auto again = Writer::CreateBeside(path, 64 * kMiB, 512, 512);
    ASSERT_TRUE(again.ok()) << again.error().text();
    ASSERT_FALSE((*again)->WriteAt(b, 0));
    if (abort) {
      (*again)->Abort();
      EXPECT_EQ((*again)->WriteAt(b, 0).text(), "vhdx: writer closed");
    }
    again->reset();
    EXPECT_FALSE(winsys::FileExists(part));
    EXPECT_EQ(winsys::FileSize(path).value_or(0), uint64_t(6 * kMiB));
  }
  // After Close, Abort discards the finished file.
  (*w)->Abort();
  EXPECT_FALSE(winsys::FileExists(path));
  // A refused size makes no working file.
  auto refused = Writer::CreateBeside(path, kMiB + 1, 512, 512);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "vhdx: invalid disk size 1048577");
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
}

// The fixed structures, field by field, with their checksums recomputed.
TEST(VhdxWriter, FixedStructures) {
  testing::TempDir dir;
  std::string files[2];
  for (int i = 0; i < 2; i++) {
    std::string path = U8(dir / ("f" + std::to_string(i)));
    auto w = Writer::Create(path, 100 * kMiB, 4096, 4000);
    ASSERT_TRUE(w.ok()) << w.error().text();
    ASSERT_FALSE((*w)->Close());
    files[i] = testing::ReadFile(path);
  }
  const std::string& f = files[0];
  ASSERT_EQ(f.size(), uint64_t(4 * kMiB));

  std::string id = "vhdxfile" + ToUTF16LE("Quenfield Marrowby");
  EXPECT_EQ(f.substr(0, 64 * 1024), id + std::string(64 * 1024 - id.size(), '\0'));

  // The checksum of a structure: CRC-32C of all of it with the field taken as zero.
  auto checksumOK = [&](size_t at, size_t length) {
    std::string s = f.substr(at, length);
    uint32_t stored = static_cast<uint32_t>(le(s, 4, 4));
    s.replace(4, 4, 4, '\0');
    return crypto::Crc32c({reinterpret_cast<const uint8_t*>(s.data()), s.size()}) == stored;
  };
  const size_t h1 = 64 * 1024, h2 = 128 * 1024, r1 = 192 * 1024, r2 = 256 * 1024;
  EXPECT_TRUE(checksumOK(h1, 4096));
  EXPECT_TRUE(checksumOK(h2, 4096));
  EXPECT_TRUE(checksumOK(r1, 64 * 1024));
  EXPECT_EQ(f.substr(r1, 64 * 1024), f.substr(r2, 64 * 1024));

  struct Field {
    size_t at, width;
    uint64_t want;
  };
  const Field fields[] = {
      {h1, 4, 0x64616568},  // "head"
      {h1 + 8, 8, 1},
      {h2 + 8, 8, 2},
      {h1 + 48, 8, 0},  // log GUID
      {h1 + 56, 8, 0},
      {h1 + 64, 2, 0},
      {h1 + 66, 2, 1},
      {h1 + 68, 4, 1048576},
      {h1 + 72, 8, 1048576},
      {r1, 4, 0x69676572},  // "regi"
      {r1 + 8, 4, 2},
      {r1 + 12, 4, 0},
      {r1 + 16, 8, 0x4200F6232DC27766},  // BAT region GUID
      {r1 + 24, 8, 0x084AFD9B5E11649D},
      {r1 + 32, 8, 3 * kMiB},
      {r1 + 40, 4, kMiB},
      {r1 + 44, 4, 1},
      {r1 + 48, 8, 0x4B9A47908B7CA206},  // metadata region GUID
      {r1 + 56, 8, 0x6E880F055F57FEB8},
      {r1 + 64, 8, 2 * kMiB},
      {r1 + 72, 4, kMiB},
      {r1 + 76, 4, 1},
  };
  for (const Field& fd : fields) EXPECT_EQ(le(f, fd.at, fd.width), fd.want) << "at " << fd.at;
  // The headers differ in the sequence number (and so the checksum) only.
  std::string a = f.substr(h1, 4096), b = f.substr(h2, 4096);
  a.replace(4, 12, 12, '\0');
  b.replace(4, 12, 12, '\0');
  EXPECT_EQ(a, b);

  const size_t m = 2 * kMiB;
  EXPECT_EQ(f.substr(m, 12), std::string("metadata\0\0\5\0", 12));
  struct Item {
    const char* guid;
    uint32_t flags, length;
    uint64_t value;  // all of an item up to 8 bytes long
  };
  const Item items[] = {
      {"CAA16737-FA36-4D43-B3B6-33F0AA44E76B", 4, 8, 2097152},
      {"2FA54224-CD1B-4876-B211-5DBED83BF4B8", 6, 8, 100 * kMiB},
      {"BECA12AB-B2E6-4523-93EF-C309E000C746", 6, 16, 0},
      {"8141BF1D-A96F-4709-BA47-F233A8FAAB5F", 6, 4, 4096},
      {"CDA348C7-445D-4471-9CC9-E9885251C556", 6, 4, 4096},  // 4000 asked
  };
  for (size_t k = 0; k < 5; k++) {
    SCOPED_TRACE(k);
    size_t entry = m + 32 + 32 * k, offset = 65536 + 64 * k;
    Guid g = MustGuid(items[k].guid);
    EXPECT_EQ(f.substr(entry, 16), std::string(g.begin(), g.end()));
    EXPECT_EQ(le(f, entry + 16, 4), offset);
    EXPECT_EQ(le(f, entry + 20, 4), items[k].length);
    EXPECT_EQ(le(f, entry + 24, 4), items[k].flags);
    EXPECT_EQ(le(f, entry + 28, 4), 0u);
    if (items[k].length <= 8) {
      EXPECT_EQ(le(f, m + offset, items[k].length), items[k].value);
    }
  }

  // The file write, data write and disk GUIDs: random version-4 GUIDs, new for each file.
  for (size_t at : {h1 + 16, h1 + 32, m + 65536 + 128}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(static_cast<uint8_t>(f[at + 7]) & 0xF0, 0x40);
    EXPECT_EQ(static_cast<uint8_t>(f[at + 8]) & 0xC0, 0x80);
    EXPECT_NE(f.substr(at, 16), files[1].substr(at, 16));
  }
  EXPECT_NE(f.substr(h1 + 16, 16), f.substr(h1 + 32, 16));

  // Nothing else in the file is set: zero out what was checked and compare.
  std::string rest = f;
  auto clear = [&](size_t at, size_t length) { rest.replace(at, length, length, '\0'); };
  clear(0, id.size());
  clear(h1, 80);
  clear(h2, 80);
  clear(r1, 80);
  clear(r2, 80);
  clear(m, 32 + 32 * 5);
  clear(m + 65536, 64 * 4 + 4);
  EXPECT_EQ(rest, std::string(f.size(), '\0'));
}

}  // namespace
}  // namespace bm::vhdx
