// The pipeline under the checks: what reaches the writer and in which order
// when a write, a place or a later record fails, sources that fail part way,
// and frames from the zstd tool through the decoder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

#include "mrby/mrby.h"
#include "mrby/verify_fixtures.h"
#include "mrby/writer.h"
#include "testing/image_fixtures.h"
#include "testing/temp_dir.h"

namespace bm::mrby {
namespace {

using testimage::Builder;
using testimage::Bytes;
using testimage::Check;
using testimage::kFirst;
using testimage::MemReader;
using testimage::MemWriter;
using testimage::Noise;
using testimage::Text;

TEST(Verify, ZeroAndEmptyRecordsReachTheWriter) {
  Builder b;
  ASSERT_FALSE(b.w.Write({kZero, 4 << 20, 8 << 20, 0, 0x12345678}, {}));
  ASSERT_FALSE(b.w.Write({kRaw, 0, 5, 0, 0}, {}));
  const std::string image = b.Finish();
  MemWriter w;
  auto r = Check(image, &w);
  ASSERT_TRUE(r) << r.error().text();
  const std::vector<MemWriter::Write> want = {{8 << 20, 4 << 20}, {5, 0}};
  EXPECT_EQ(w.writes, want);
  EXPECT_EQ(w.zero_writes, 1);  // the zero record, given as zeros
  EXPECT_EQ(w.disk.substr(8 << 20), std::string(4 << 20, '\0'));
}

TEST(Verify, WriterFailure) {
  Builder b;
  ASSERT_FALSE(b.w.Raw(0, Text(100)));
  ASSERT_FALSE(b.w.Zero(4096, 100));
  ASSERT_FALSE(b.w.Raw(8192, Text(100)));
  const std::string image = b.Finish();
  MemWriter w(2);
  auto r = Check(image, &w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "writing disk offset 4096: disk full");
  EXPECT_TRUE(r.error().Is(MemWriter::Full));
  EXPECT_FALSE(r.error().Is(ErrCorrupt));
  EXPECT_EQ(w.writes.size(), 1u);
}

TEST(Verify, APlaceRefusedEndsTheCheckAsAFailedWrite) {
  Builder b;
  ASSERT_FALSE(b.w.Raw(0, Text(4096)));
  ASSERT_FALSE(b.w.Zero(4096, 100));
  ASSERT_FALSE(b.w.Raw(8192, Text(4096)));
  const std::string image = b.Finish();
  for (bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "with a writer" : "without a writer");
    std::vector<MemWriter::Write> asked;
    const Error odd = Error::New("not in whole sectors");
    MemWriter w;
    MemReader r(image, 4096);
    auto v = VerifyStreamTo(Context::Background(), r, static_cast<int64_t>(image.size()),
                            {.Open = WriteTo(writes ? &w : nullptr),
                             .Place = [&](int64_t offset, size_t length) -> Error {
                               asked.push_back({offset, length});
                               return length % 512 == 0 ? Error{} : odd;
                             }});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), "writing disk offset 4096: not in whole sectors");
    EXPECT_TRUE(v.error().Is(odd));
    EXPECT_FALSE(v.error().Is(ErrCorrupt));
    const std::vector<MemWriter::Write> want = {{0, 4096}, {4096, 100}};
    EXPECT_EQ(asked, want);
    // Only what came before the refused place is written.
    const std::vector<MemWriter::Write> written = {{0, 4096}};
    EXPECT_EQ(w.writes, writes ? written : std::vector<MemWriter::Write>{});
  }
}

// Many records of every kind, so that the pipeline runs ahead of the
// checks; a fault in record k leaves exactly records 0..k-1 written.
TEST(Verify, WritesExactlyTheRecordsBeforeAFault) {
  struct Fault {
    const char* name;
    std::function<void(Builder&)> add;
    std::string want;
  };
  const auto bad_crc = [](Builder& b) {
    const std::string p(1 << 20, 'p');
    (void)b.w.Write({kRaw, 1 << 20, 0, 1 << 20, 0}, Bytes(p));
  };
  const std::vector<Fault> faults = {
      {"CRC", bad_crc, "CRC mismatch"},
      {"compressed garbage",
       [](Builder& b) {
         const auto n = Noise(1 << 20);
         (void)b.w.Write({kCompressed, 1 << 20, 0, 1 << 20, 0}, n);
       },
       "does not decompress"},
      {"truncated", [](Builder&) {}, "truncated record"},
      {"unknown type",
       [](Builder& b) {
         (void)b.w.Write({9, 0, 0, 0, 0}, {});
       },
       "unknown record"},
  };
  // A compressed, a raw and a zero record, placed anew for each use.
  const std::vector<Record> kinds = {*CompressedRecord(0, Text(4 << 20), 1),
                                     *RawRecord(0, Noise(3 << 20)), *ZeroRecord(0, 4 << 20)};
  const auto add = [&](Builder& b, int i, int64_t off) {
    Record r = kinds[i % 3];
    r.Header.DiskOffset = off;
    (void)b.w.Write(r);
    return MemWriter::Write{off, r.Header.RawLength};
  };
  for (const auto& f : faults) {
    for (int k : {0, 1, 5, 11}) {
      SCOPED_TRACE(fmt::format("{} at {}", f.name, k));
      Builder b;
      std::vector<MemWriter::Write> want;
      for (int i = 0; i < k; i++) want.push_back(add(b, i, int64_t{i} << 22));
      const int64_t cut = b.Pos() + 40;  // inside the record after them
      f.add(b);
      for (int i = 0; i < 6; i++) add(b, 0, int64_t{100 + i} << 22);
      std::string image = b.Finish();
      if (std::string_view(f.name) == "truncated") image.resize(cut);
      MemWriter w;
      auto r = Check(image, -1, &w);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(f.want), std::string::npos) << r.error().text();
      EXPECT_EQ(w.writes, want);
    }
  }
}

// Writes run behind the checks. A writer that sleeps lets the checks reach a
// later fault, or the end, before its writes are done: still the first fault
// in file order is reported, and only the records before it are written.
TEST(Verify, WritesBehindTheChecksKeepFileOrder) {
  class SlowWriter : public MemWriter {
   public:
    using MemWriter::MemWriter;
    Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return MemWriter::WriteAt(bytes, offset);
    }
  };
  enum Fault { kNone, kBadCrc, kTruncated };
  const struct {
    const char* name;
    Fault fault;  // after the six good records
    int fail_on;  // 0: no write fails
    std::string want;
  } cases[] = {
      {"write fails before a bad CRC", kBadCrc, 3, "writing disk offset 8192: disk full"},
      {"write fails before a truncation", kTruncated, 2, "writing disk offset 4096: disk full"},
      {"bad CRC after slow writes", kBadCrc, 0, "CRC mismatch for disk offset 24576"},
      {"truncation after slow writes", kTruncated, 0, "truncated record at byte"},
      {"last write fails", kNone, 6, "writing disk offset 20480: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    std::vector<MemWriter::Write> want;
    std::string disk;
    for (int i = 0; i < 6; i++) {
      const int64_t off = int64_t{i} * 4096;
      const auto contents = i % 3 == 0   ? std::vector<uint8_t>(4096)
                            : i % 3 == 1 ? Noise(4096, i)
                                         : Text(4096, i);
      ASSERT_FALSE(i % 3 == 0   ? b.w.Zero(off, 4096)
                   : i % 3 == 1 ? b.w.Raw(off, contents)
                                : b.w.Compressed(off, contents));
      if (c.fail_on != 0 && i + 1 >= c.fail_on) continue;
      want.push_back({off, 4096});
      disk.append(contents.begin(), contents.end());
    }
    const int64_t cut = b.Pos() + 40;
    if (c.fault == kBadCrc) {
      const auto p = Text(100);
      ASSERT_FALSE(b.w.Write({kRaw, 100, 6 * 4096, 100, 0}, p));
      ASSERT_FALSE(b.w.Raw(7 * 4096, Text(100)));
    }
    if (c.fault == kTruncated) {
      ASSERT_FALSE(b.w.Raw(6 * 4096, Text(100)));
    }
    std::string image = b.Finish();
    if (c.fault == kTruncated) image.resize(cut);
    SlowWriter w(c.fail_on);
    auto r = Check(image, -1, &w);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().Is(MemWriter::Full), c.fail_on != 0);
    EXPECT_EQ(w.writes, want);
    EXPECT_TRUE(w.disk == disk) << "the disk written differs";
  }
}

// More compressed records than decompression buffers, behind a slow
// writer: each buffer goes to a later record only once its contents are
// written, so the disk holds every record's own contents.
TEST(Verify, CompressedRecordsTakeTheirBuffersInTurn) {
  class SlowWriter : public MemWriter {
   public:
    Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return MemWriter::WriteAt(bytes, offset);
    }
  };
  Builder b;
  std::string disk;
  for (int i = 0; i < 40; i++) {
    const auto contents = Text(64 << 10, i);
    ASSERT_FALSE(b.w.Compressed(int64_t{i} << 16, contents));
    disk.append(contents.begin(), contents.end());
  }
  SlowWriter w;
  auto r = Check(b.Finish(), &w);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(w.writes.size(), 40u);
  EXPECT_TRUE(w.disk == disk) << "the disk written differs";
}

TEST(Verify, SourceErrors) {
  const std::string image = [] {
    Builder b;
    (void)b.w.Raw(0, Text(100));
    return b.Finish();
  }();
  const struct {
    int64_t at;
    std::string want;
  } cases[] = {
      {0, "image is corrupt: reading header: device gone"},
      {10, "image is corrupt: reading header: device gone"},
      {17, "image is corrupt: reading metadata: device gone"},
      {kFirst, "image is corrupt: truncated at byte 18 (no end record): device gone"},
      {kFirst + 40, "image is corrupt: truncated record at byte 18: device gone"},
      {kFirst + 132, "image is corrupt: truncated at byte 150 (no end record): device gone"},
      {static_cast<int64_t>(image.size()) - 10, "image is corrupt: missing file checksum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    MemReader r(image, 7, c.at);
    auto res = VerifyStreamTo(Context::Background(), r, -1);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), c.want);
    EXPECT_TRUE(res.error().Is(ErrCorrupt));
  }
}

// Payloads made by the zstd tool decode, and a frame that asks for a window
// above the decoder's 8 MiB limit is refused.
TEST(Verify, ZstdToolFrames) {
#ifdef _WIN32
  GTEST_SKIP() << "the zstd command-line tool is not there under Wine";
#else
  testing::TempDir dir;
  const auto text = Text(3 << 20, 5);
  const auto in = dir.Write("in", std::string(text.begin(), text.end()));
  const auto run = [](const std::string& cmd) { return std::system(cmd.c_str()); };
  ASSERT_EQ(run(fmt::format("zstd -q -19 -c {} > {}", in.string(), (dir / "a.zst").string())), 0);
  // Through a pipe the content size is unknown, so the frame declares its window.
  ASSERT_EQ(run(fmt::format("cat {} | zstd -q --long=24 -c > {}", in.string(),
                            (dir / "big.zst").string())),
            0);
  const std::string a = testing::ReadFile(dir / "a.zst");
  const std::string big = testing::ReadFile(dir / "big.zst");
  const uint32_t crc = crypto::Crc32c(text);
  const auto image = [&](const std::string& payload) {
    Builder b;
    (void)b.w.Write({kCompressed, 3 << 20, 0, static_cast<uint32_t>(payload.size()), crc},
                    Bytes(payload));
    return b.Finish();
  };
  MemWriter w;
  auto ok = Check(image(a), &w);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(w.disk, std::string(text.begin(), text.end()));
  auto refused = Check(image(big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "image is corrupt: record at byte 18 does not decompress: Frame requires too much "
            "memory for decoding");
#endif
}

}  // namespace
}  // namespace bm::mrby
