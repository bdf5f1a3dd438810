// The format checks: every record type, the damaged images and the valid
// edges, the limits, progress and the file and metadata entry points. The
// pipeline's own tests (writes, order, sources, decoding) are
// pipeline_test.cpp.

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <functional>
#include <memory>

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

std::string Compress(std::span<const uint8_t> b) {
  std::string out(ZSTD_compressBound(b.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), b.data(), b.size(), 3));
  return out;
}

// A frame that does not state its content size, as a streaming writer makes it.
std::string CompressUnsized(std::span<const uint8_t> b) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 0)));
  std::string out(ZSTD_compressBound(b.size()), '\0');
  out.resize(ZSTD_compress2(cctx.get(), out.data(), out.size(), b.data(), b.size()));
  return out;
}

// The largest disk offset, and where a piece ending at 2^63 starts.
constexpr int64_t kLastOffset = INT64_MAX;
constexpr int64_t kLastBlock = kLastOffset - (1 << 20) + 1;

TEST(Verify, AcceptsEveryRecordType) {
  for (uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    Builder b(version, R"({"kind":"full"})");
    const auto text = Text(300000), noise = Noise(5000);
    ASSERT_FALSE(b.w.Compressed(0, text));
    ASSERT_FALSE(b.w.Raw(1 << 20, noise));
    ASSERT_FALSE(b.w.Zero(2 << 20, 4 << 20));
    ASSERT_FALSE(b.w.Raw(9 << 20, {}));
    if (version == 2) {
      ASSERT_FALSE(b.w.Manifest(Pieces(0, text)));
    }
    const std::string image = b.Finish();
    MemWriter w;
    auto r = Check(image, &w);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->FormatVersion, version);
    EXPECT_EQ(r->Metadata, R"({"kind":"full"})");
    EXPECT_EQ(r->FileSize, static_cast<int64_t>(image.size()));
    EXPECT_EQ(crypto::Hex(r->SHA256), crypto::Hex(Bytes(image.substr(image.size() - 32))));
    EXPECT_EQ(crypto::Hex(r->SHA256),
              crypto::Hex(crypto::Sha256::Of(image.substr(0, image.size() - 32))));
    EXPECT_EQ(r->Trailer.Records, version == 2 ? 5 : 4);
    EXPECT_EQ(r->Trailer.CapturedBytes, 300000 + 5000 + (4 << 20));
    EXPECT_EQ(r->Trailer.ZeroBytes, 4 << 20);
    EXPECT_EQ(r->Trailer.FinishedUTC, testimage::kFinished);
    EXPECT_EQ(r->Manifest, version == 2 ? Pieces(0, text) : Manifest{});
    const std::vector<MemWriter::Write> writes = {
        {0, 300000}, {1 << 20, 5000}, {2 << 20, 4 << 20}, {9 << 20, 0}};
    EXPECT_EQ(w.writes, writes);
    EXPECT_EQ(w.disk.substr(0, 300000), std::string(text.begin(), text.end()));
    EXPECT_EQ(w.disk.substr(1 << 20, 5000), std::string(noise.begin(), noise.end()));
    EXPECT_EQ(w.disk.substr(2 << 20, 4 << 20), std::string(4 << 20, '\0'));
    // Unknown size reads the file as well.
    EXPECT_TRUE(Check(image, -1)) << Check(image, -1).error().text();
  }
}

TEST(Verify, ManifestOnlyWhenKept) {
  Builder b;
  const auto text = Text(3 << 20);
  ASSERT_FALSE(b.w.Compressed(0, text));
  ASSERT_FALSE(b.w.Manifest(Pieces(0, text)));
  const std::string image = b.Finish();
  auto without = Check(image);
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_TRUE(without->Manifest.empty());

  // Kept with an open operation that gives no writer, and without one.
  std::string seen;
  const OpenWriter no_writer = [&](std::string_view meta) -> Result<io::WriterAt*> {
    seen = meta;
    return static_cast<io::WriterAt*>(nullptr);
  };
  for (const OpenWriter& open : {no_writer, OpenWriter{}}) {
    MemReader r(image);
    auto with = VerifyStreamTo(Context::Background(), r, -1, {.Open = open, .KeepManifest = true});
    ASSERT_TRUE(with) << with.error().text();
    ASSERT_EQ(with->Manifest.size(), 3u);
    EXPECT_EQ(with->Manifest, Pieces(0, text));
  }
  EXPECT_EQ(seen, "{}");
  // A writer alone does not keep it.
  MemReader r(image);
  MemWriter w;
  auto written = VerifyStreamTo(Context::Background(), r, -1, {.Open = WriteTo(&w)});
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(written->Manifest.empty());
  EXPECT_EQ(w.writes.size(), 1u);
}

TEST(Verify, OpenErrorEndsBeforeAnyRecord) {
  Builder b;
  ASSERT_FALSE(b.w.Raw(0, Text(10)));
  MemReader r(b.Finish(), 4096);
  const Error refused = Error::New("refused");
  auto res =
      VerifyStreamTo(Context::Background(), r, -1,
                     {.Open = [&](std::string_view) -> Result<io::WriterAt*> { return refused; }});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "refused");
  EXPECT_TRUE(res.error().Is(refused));
}

TEST(Verify, TooSmallFailsBeforeReading) {
  MemReader r(std::string(79, 'x'));
  auto res = VerifyStreamTo(Context::Background(), r, 79);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "image is corrupt: file too small");
  EXPECT_TRUE(res.error().Is(ErrCorrupt));
  EXPECT_EQ(r.reads(), 0);
}

// One damaged image: its bytes, the size given, and the error wanted.
struct Damage {
  std::string image;
  std::string want;
  bool corrupt = true;
  int64_t size_delta = 0;  // added to the image's length for the size given
};

// Patches a little-endian value into an image.
template <class T>
std::string Patch(std::string image, int64_t at, T v) {
  for (size_t i = 0; i < sizeof(T); i++)
    image[at + i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  return image;
}

Damage WithRecord(RecordHeader h, std::string_view payload, std::string want,
                  uint32_t version = 2) {
  Builder b(version);
  EXPECT_FALSE(b.w.Write(h, Bytes(payload)));
  std::string image = b.Finish();
  return {image, fmt::format(fmt::runtime(want), kFirst)};
}

uint32_t Crc(std::string_view s) { return crypto::Crc32c(Bytes(s)); }

std::string Entries(std::vector<Piece> pieces) {
  auto r = ManifestRecord(pieces);
  return r->Payload;
}

TEST(Verify, DamagedImages) {
  const std::string hundred(100, 'h');
  const auto text = Text(100);
  const std::string packed = Compress(text);
  const std::string packed_short = Compress(std::span(text).first(99));
  const auto valid = [] {
    Builder b;
    (void)b.w.Raw(0, Text(100));
    return b.Finish();
  }();
  const int64_t end_pos = kFirst + 32 + 100;  // the end record of valid
  // A compressed record of this payload that states raw as its length.
  const auto stating = [](uint32_t raw, const std::string& payload, const std::string& want) {
    return WithRecord({kCompressed, raw, 0, static_cast<uint32_t>(payload.size()), 0}, payload,
                      "image is corrupt: " + want);
  };
  const std::vector<std::pair<const char*, std::function<Damage()>>> cases = {
      {"empty",
       [] {
         return Damage{"", "image is corrupt: reading header: unexpected end of file", true, -1};
       }},
      {"bad magic",
       [&] {
         return Damage{Patch<uint8_t>(valid, 3, 'X'), "not a .mrby image (bad magic)", false};
       }},
      {"version 3",
       [&] {
         return Damage{Patch<uint32_t>(valid, 8, 3), "unsupported .mrby format version 3", false};
       }},
      {"version 0",
       [&] {
         return Damage{Patch<uint32_t>(valid, 8, 0), "unsupported .mrby format version 0", false};
       }},
      {"metadata too long",
       [&] {
         return Damage{Patch<uint32_t>(valid, 12, 16777217),
                       "image is corrupt: metadata length 16777217"};
       }},
      {"metadata short",
       [&] {
         return Damage{valid.substr(0, 17),
                       "image is corrupt: reading metadata: unexpected end of file", true, 1000};
       }},
      {"ends after a data record",
       [&] {
         Builder b;
         (void)b.w.Raw(0, Text(100));
         return Damage{b.bytes,
                       fmt::format("image is corrupt: truncated at byte {} (no end record): "
                                   "unexpected end of file",
                                   b.bytes.size())};
       }},
      {"raw length above 4 MiB",
       [&] {
         return WithRecord({kZero, (4 << 20) + 1, 0, 0, 0}, "",
                           "image is corrupt: bad record header at byte {}");
       }},
      {"stored length above 4.5 MiB",
       [&] {
         return Damage{Patch<uint32_t>(valid, kFirst + 16, 4718593),
                       fmt::format("image is corrupt: bad record header at byte {}", kFirst)};
       }},
      {"end record of 1,179,649 bytes",
       [&] {
         return Damage{Patch<uint32_t>(valid, end_pos + 16, 1179649),
                       fmt::format("image is corrupt: bad record header at byte {}", end_pos)};
       }},
      {"negative disk offset",
       [&] {
         return Damage{Patch<int64_t>(valid, kFirst + 8, -1),
                       fmt::format("image is corrupt: bad record header at byte {}", kFirst)};
       }},
      {"payload cut short",
       [&] {
         return Damage{valid.substr(0, kFirst + 32 + 50),
                       fmt::format("image is corrupt: truncated record at byte {}: "
                                   "unexpected end of file",
                                   kFirst)};
       }},
      {"compressed garbage",
       [&] {
         return WithRecord({kCompressed, 100, 0, 100, Crc(hundred)}, hundred,
                           "image is corrupt: record at byte {} does not decompress: Unknown frame "
                           "descriptor");
       }},
      {"compressed one byte short",
       [&] {
         return WithRecord(
             {kCompressed, 100, 0, static_cast<uint32_t>(packed_short.size()), 0}, packed_short,
             "image is corrupt: record at byte {} decompressed to 99 bytes, want 100");
       }},
      {"compressed one byte long",
       [&] {
         return WithRecord(
             {kCompressed, 99, 0, static_cast<uint32_t>(packed.size()), 0}, packed,
             "image is corrupt: record at byte {} decompressed to 100 bytes, want 99");
       }},
      // Output beyond the 4 MiB buffer is counted so that its length can be named.
      {"compressed to 5 MiB, 100 bytes recorded",
       [&] {
         return stating(100, Compress(Text(5 << 20)),
                        "record at byte {} decompressed to 5242880 bytes, want 100");
       }},
      {"compressed one byte past 4 MiB",
       [&] {
         return stating(4 << 20, Compress(Text((4 << 20) + 1)),
                        "record at byte {} decompressed to 4194305 bytes, want 4194304");
       }},
      {"compressed one byte past 4 MiB, size not stated",
       [&] {
         return stating(4 << 20, CompressUnsized(Text((4 << 20) + 1)),
                        "record at byte {} decompressed to 4194305 bytes, want 4194304");
       }},
      {"compressed past the decoder's limit",
       [&] {
         return stating(100, CompressUnsized(Text((8 << 20) + 1)),
                        "record at byte {} does not decompress: output exceeds 8388608 bytes");
       }},
      {"compressed frame cut",
       [&] {
         const std::string cut = packed.substr(0, packed.size() - 1);
         return WithRecord({kCompressed, 100, 0, static_cast<uint32_t>(cut.size()), 0}, cut,
                           "image is corrupt: record at byte {} does not decompress: truncated "
                           "frame");
       }},
      {"compressed CRC",
       [&] {
         return WithRecord({kCompressed, 100, 7, static_cast<uint32_t>(packed.size()), 1}, packed,
                           "image is corrupt: CRC mismatch for disk offset 7 (record at byte {})");
       }},
      {"raw lengths differ",
       [&] {
         return WithRecord({kRaw, 99, 0, 100, Crc(hundred)}, hundred,
                           "image is corrupt: raw record length mismatch at byte {}");
       }},
      {"raw CRC",
       [&] {
         return WithRecord(
             {kRaw, 100, 4096, 100, Crc(hundred) ^ 1}, hundred,
             "image is corrupt: CRC mismatch for disk offset 4096 (record at byte {})");
       }},
      {"zero record with payload",
       [&] {
         return WithRecord({kZero, 100, 0, 100, 0}, hundred,
                           "image is corrupt: zero record with payload at byte {}");
       }},
      {"manifest in version 1",
       [&] {
         const std::string e = Entries({{0, 10, false, {}}});
         return WithRecord({kManifest, 32, 0, 32, Crc(e)}, e,
                           "image is corrupt: bad manifest record at byte {}", 1);
       }},
      {"manifest CRC",
       [&] {
         const std::string e = Entries({{0, 10, false, {}}});
         return WithRecord({kManifest, 32, 0, 32, Crc(e) + 1}, e,
                           "image is corrupt: bad manifest record at byte {}");
       }},
      {"manifest disk offset",
       [&] {
         const std::string e = Entries({{0, 10, false, {}}});
         return WithRecord({kManifest, 32, 8, 32, Crc(e)}, e,
                           "image is corrupt: bad manifest record at byte {}");
       }},
      {"manifest lengths differ",
       [&] {
         const std::string e = Entries({{0, 10, false, {}}});
         return WithRecord({kManifest, 31, 0, 32, Crc(e)}, e,
                           "image is corrupt: bad manifest record at byte {}");
       }},
      {"manifest of 33 bytes",
       [&] {
         const std::string e = Entries({{0, 10, false, {}}}) + "x";
         return WithRecord({kManifest, 33, 0, 33, Crc(e)}, e,
                           "image is corrupt: manifest length is not a whole number of entries");
       }},
      {"manifest entry crossing 1 MiB",
       [&] {
         const std::string e = Entries({{(1 << 20) - 576, 577, false, {}}});
         return WithRecord({kManifest, 32, 0, 32, Crc(e)}, e,
                           "image is corrupt: bad manifest entry at disk offset 1048000");
       }},
      {"manifest entry empty",
       [&] {
         const std::string e = Entries({{0, 10, false, {}}, {20, 0, false, {}}});
         return WithRecord({kManifest, 64, 0, 64, Crc(e)}, e,
                           "image is corrupt: bad manifest entry at disk offset 20");
       }},
      {"manifest entry above 1 MiB",
       [&] {
         const std::string e = Entries({{0, (1 << 20) + 1, false, {}}});
         return WithRecord({kManifest, 32, 0, 32, Crc(e)}, e,
                           "image is corrupt: bad manifest entry at disk offset 0");
       }},
      {"manifest entry negative",
       [&] {
         const std::string e = Entries({{-5, 1, false, {}}});
         return WithRecord({kManifest, 32, 0, 32, Crc(e)}, e,
                           "image is corrupt: bad manifest entry at disk offset -5");
       }},
      {"manifest entry after one ending at 2^63",
       [&] {
         const std::string e = Entries({{kLastBlock, 1 << 20, false, {}}, {0, 10, false, {}}});
         return WithRecord({kManifest, 64, 0, 64, Crc(e)}, e,
                           "image is corrupt: bad manifest entry at disk offset 0");
       }},
      {"manifest record after one ending at 2^63",
       [&] {
         Builder b;
         (void)b.w.Manifest(std::vector<Piece>{{kLastOffset, 1, false, {}}});
         (void)b.w.Manifest(std::vector<Piece>{{kLastOffset, 1, false, {}}});
         return Damage{b.Finish(),
                       "image is corrupt: bad manifest entry at disk offset 9223372036854775807"};
       }},
      {"manifests interleaved",
       [&] {
         Builder b;
         (void)b.w.Manifest(std::vector<Piece>{{0, 100, false, {}}, {1000, 100, false, {}}});
         (void)b.w.Manifest(std::vector<Piece>{{1099, 10, false, {}}});
         return Damage{b.Finish(), "image is corrupt: bad manifest entry at disk offset 1099"};
       }},
      {"unknown type",
       [&] {
         return WithRecord({7, 100, 0, 100, Crc(hundred)}, hundred,
                           "image is corrupt: unknown record type 7 at byte {}");
       }},
      {"end record CRC",
       [&] {
         return Damage{Patch<uint32_t>(valid, end_pos + 20, 0),
                       "image is corrupt: end record checksum mismatch"};
       }},
      {"bad trailer",
       [&] {
         Builder b;
         const std::string t = R"({"records":"many"})";
         (void)b.w.Write({kEnd, 0, 0, static_cast<uint32_t>(t.size()), Crc(t)}, Bytes(t));
         (void)b.w.Checksum();
         return Damage{b.bytes, "image is corrupt: bad trailer: "};
       }},
      {"trailer not JSON",
       [&] {
         Builder b;
         const std::string t = "{";
         (void)b.w.Write({kEnd, 0, 0, 1, Crc(t)}, Bytes(t));
         (void)b.w.Checksum();
         return Damage{b.bytes, "image is corrupt: bad trailer: "};
       }},
      {"checksum missing",
       [&] {
         return Damage{valid.substr(0, valid.size() - 32),
                       "image is corrupt: missing file checksum"};
       }},
      {"checksum cut",
       [&] {
         return Damage{valid.substr(0, valid.size() - 1),
                       "image is corrupt: missing file checksum"};
       }},
      {"checksum wrong",
       [&] {
         return Damage{Patch<uint8_t>(valid, valid.size() - 1, valid.back() ^ 1),
                       "image is corrupt: file SHA-256 mismatch"};
       }},
      {"metadata changed",
       [&] {
         return Damage{Patch<uint8_t>(valid, 16, '['), "image is corrupt: file SHA-256 mismatch"};
       }},
      {"garbage after checksum",
       [&] {
         return Damage{valid + "x", "image is corrupt: unexpected bytes after end of image"};
       }},
      {"size one larger",
       [&] {
         return Damage{valid, "image is corrupt: unexpected bytes after end of image", true, 1};
       }},
      {"size one smaller",
       [&] {
         return Damage{valid, "image is corrupt: unexpected bytes after end of image", true, -1};
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const Damage d = make();
    auto r = Check(d.image, static_cast<int64_t>(d.image.size()) + d.size_delta);
    ASSERT_FALSE(r);
    if (d.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(d.want)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), d.want);
    }
    EXPECT_EQ(r.error().Is(ErrCorrupt), d.corrupt);
  }
}

TEST(Verify, EdgesThatAreValid) {
  const std::vector<std::pair<const char*, std::function<std::string()>>> cases = {
      {"data record of 1,179,649 bytes",
       [] {
         Builder b;
         (void)b.w.Raw(0, Noise(1179649));
         return b.Finish();
       }},
      {"manifest entry up to the 1 MiB boundary",
       [] {
         Builder b;
         (void)b.w.Manifest(std::vector<Piece>{{(1 << 20) - 576, 576, true, {}}});
         return b.Finish();
       }},
      {"manifest entries up to 2^63",
       [] {
         Builder b;
         (void)b.w.Manifest(std::vector<Piece>{{kLastBlock - (1 << 20), 1 << 20, false, {}},
                                               {kLastBlock, 1 << 20, true, {}}});
         return b.Finish();
       }},
      {"manifests that touch",
       [] {
         Builder b;
         (void)b.w.Manifest(std::vector<Piece>{{0, 100, false, {}}, {1000, 100, false, {}}});
         (void)b.w.Manifest(std::vector<Piece>{{1100, 10, false, {}}});
         return b.Finish();
       }},
      {"compressed record of two frames",
       [] {
         Builder b;
         const auto a = Text(1000, 1), c = Text(2000, 2);
         std::string payload = Compress(a) + Compress(c);
         std::vector<uint8_t> all(a);
         all.insert(all.end(), c.begin(), c.end());
         (void)b.w.Write(
             {kCompressed, 3000, 0, static_cast<uint32_t>(payload.size()), crypto::Crc32c(all)},
             Bytes(payload));
         return b.Finish();
       }},
      {"empty compressed record",
       [] {
         Builder b;
         (void)b.w.Write({kCompressed, 0, 0, 0, 0}, {});
         return b.Finish();
       }},
      {"zero record of 4 MiB with any CRC",
       [] {
         Builder b;
         (void)b.w.Write({kZero, 4 << 20, 0, 0, 0xDEADBEEF}, {});
         return b.Finish();
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    auto r = Check(make());
    EXPECT_TRUE(r) << r.error().text();
  }
}

TEST(Verify, CompressionRatioLimit) {
  // Each record expands a few hundred bytes into 4 MiB; the total passes
  // 256 times the bytes read plus 1 GiB after a few hundred records.
  Builder b;
  const std::vector<uint8_t> zeros(4 << 20);
  auto rec = CompressedRecord(0, zeros, 19);
  ASSERT_TRUE(rec);
  std::vector<int64_t> ends;
  for (int i = 0; i < 300; i++) {
    ASSERT_FALSE(b.w.Write(*rec));
    ends.push_back(b.Pos());
  }
  const std::string image = b.Finish();
  int failing = -1;
  for (int i = 0; i < 300 && failing < 0; i++)
    if (int64_t{i + 1} * (4 << 20) > 256 * ends[i] + (int64_t{1} << 30)) failing = i;
  ASSERT_GE(failing, 0);
  const int64_t pos = ends[failing] - 32 - static_cast<int64_t>(rec->Payload.size());
  auto r = Check(image);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            fmt::format("image is corrupt: compressed more than 256:1 (record at byte {})", pos));
}

TEST(Verify, ProgressEvery64MiB) {
  Builder b;
  const auto noise = Noise(4 << 20);
  for (int i = 0; i < 20; i++) ASSERT_FALSE(b.w.Raw(int64_t{i} << 22, noise));
  const std::string image = b.Finish();
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto r = Check(image, -1, nullptr, [&](int64_t done, int64_t size) {
    seen.push_back({done, size});
  });
  ASSERT_TRUE(r) << r.error().text();
  const int64_t record = 32 + (4 << 20);
  // The first record end at or past 64 MiB is that of record 16.
  const int64_t n = static_cast<int64_t>(image.size());
  const std::vector<std::pair<int64_t, int64_t>> want = {{kFirst + 16 * record, -1}, {n, n}};
  EXPECT_EQ(seen, want);
}

TEST(Verify, Cancelled) {
  Builder b;
  ASSERT_FALSE(b.w.Raw(0, Text(100)));
  const std::string image = b.Finish();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  MemReader r(image);
  MemWriter w;
  auto res = VerifyStreamTo(ctx, r, -1, {.Open = WriteTo(&w)});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(Canceled));
  EXPECT_EQ(res.error().text(), Canceled.text());
  EXPECT_TRUE(w.writes.empty());
}

TEST(ReadMetadata, ReadsOnlyTheHead) {
  testing::TempDir dir;
  Builder b(1, R"({"disk":{"size":5}})");
  const std::string head = b.bytes;
  ASSERT_FALSE(b.w.Raw(0, Text(100)));
  const auto full = dir.Write("full.mrby", b.Finish());
  const auto cut = dir.Write("head.mrby", head);
  for (const auto& p : {full, cut}) {
    auto m = ReadMetadata(p.string());
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(*m, R"({"disk":{"size":5}})");
  }
  const auto bad = dir.Write("bad.mrby", "MRBX" + head.substr(4));
  EXPECT_EQ(ReadMetadata(bad.string()).error().text(), "not a .mrby image (bad magic)");
  const auto shortm = dir.Write("short.mrby", head.substr(0, 20));
  EXPECT_EQ(ReadMetadata(shortm.string()).error().text(),
            "image is corrupt: reading metadata: unexpected end of file");
  EXPECT_FALSE(ReadMetadata((dir / "missing").string()));
}

TEST(Verify, FromFile) {
  testing::TempDir dir;
  Builder b;
  ASSERT_FALSE(b.w.Compressed(0, Text(10000)));
  const std::string image = b.Finish();
  const auto p = dir.Write("a.mrby", image);
  MemWriter w;
  auto r = Verify(Context::Background(), p.string(), {.Open = WriteTo(&w)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->FileSize, static_cast<int64_t>(image.size()));
  EXPECT_EQ(w.writes.size(), 1u);
  const auto longer = dir.Write("b.mrby", image + "z");
  EXPECT_EQ(Verify(Context::Background(), longer.string()).error().text(),
            "image is corrupt: unexpected bytes after end of image");
  auto missing = Verify(Context::Background(), (dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrCorrupt));
}

}  // namespace
}  // namespace bm::mrby
