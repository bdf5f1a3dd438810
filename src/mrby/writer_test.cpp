#include "mrby/writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/zeros.h"
#include "testing/image_fixtures.h"
#include "testing/temp_dir.h"

namespace bm::mrby {
namespace {

using testimage::Bytes;
using testimage::MemReader;
using testimage::MemWriter;
using testimage::Noise;
using testimage::Text;

// 4 MiB is the most data a record may hold: the limit tests below accept exactly this length and
// refuse one byte more.
constexpr size_t kChunk = 4 << 20;

std::string Str(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// A disk of a compressible chunk with an MBR signature, a zero chunk, a
// chunk of noise and a partial last chunk.
std::string SmallDisk() {
  std::string disk = Str(Text(kChunk));
  // Bytes 510 and 511 end the first 512-byte sector; 55 AA there is what makes the metadata say
  // MBR instead of RAW.
  disk[510] = '\x55';
  disk[511] = '\xAA';
  disk += std::string(kChunk, '\0');
  disk += Str(Noise(kChunk));
  // This tail is 1.5 MiB, so the disk is 13.5 MiB long: four chunks, and 14 pieces in the
  // manifest.
  disk += Str(Text(kChunk * 3 / 8, 9));
  return disk;
}

struct Verified {
  VerifyResult result;
  // Holds the rebuilt disk and also the log of writes, by offset and length, that the incremental
  // test counts.
  MemWriter target;
  ImageMetadata meta;
};

// Replays an image into target, taken by value so that a caller can move in what a parent image
// left there. A failed verification is recorded as a test failure and leaves result empty, so the
// caller's own checks still run.
Verified VerifyFile(const std::filesystem::path& p, MemWriter target = MemWriter()) {
  Verified v{{}, std::move(target), {}};
  MemReader r(testing::ReadFile(p));
  auto res = VerifyStreamTo(Context::Background(), r, -1,
                            {.Open = [&](std::string_view m) -> Result<io::WriterAt*> {
                               // Open must hand back the place to write to, so the metadata is
                               // decoded before any data reaches the target. The pointer leads
                               // into v, which outlives the call.
                               if (Error e = json::Decode(m, v.meta)) return e;
                               return &v.target;
                             },
                             .KeepManifest = true});
  EXPECT_TRUE(res) << res.error().text();
  if (res) v.result = std::move(*res);
  return v;
}

TEST(MakeImage, FullImageRoundTrip) {
  testing::TempDir dir;
  const std::string disk = SmallDisk();
  const auto disk_path = dir.Write("disk.raw", disk);
  const auto image = dir / "disk.mrby";
  MakeOptions o;
  o.Model = "Test Disk";
  o.Computer = "PC-1";
  o.PhysicalSectorSize = 4096;
  o.Threads = 3;
  std::vector<int64_t> progress;
  ASSERT_FALSE(MakeImage(Context::Background(), disk_path.string(), image.string(), o,
                         [&](int64_t done, int64_t size) {
                           EXPECT_EQ(size, static_cast<int64_t>(disk.size()));
                           progress.push_back(done);
                         }));
  EXPECT_FALSE(std::filesystem::exists(image.string() + ".part"));
  EXPECT_EQ(progress.back(), static_cast<int64_t>(disk.size()));

  Verified v = VerifyFile(image);
  EXPECT_EQ(v.target.disk, disk);
  EXPECT_EQ(v.result.FormatVersion, 2u);
  EXPECT_EQ(v.meta.Kind, "full");
  EXPECT_FALSE(v.meta.Parent);
  EXPECT_EQ(v.meta.Disk.Size, static_cast<int64_t>(disk.size()));
  EXPECT_EQ(v.meta.Disk.SectorSize, 512);
  EXPECT_EQ(v.meta.Disk.PhysicalSectorSize, 4096);
  EXPECT_EQ(v.meta.Disk.PartitionStyle, "MBR");
  EXPECT_EQ(v.meta.Disk.Model, "Test Disk");
  EXPECT_EQ(v.meta.Computer, "PC-1");
  const std::string metadata = v.result.Metadata;
  for (const char* key : {R"("kind":"full")", R"("partitions":[])", R"("logicalSectorSize":512)"})
    EXPECT_NE(metadata.find(key), std::string::npos) << metadata;
  EXPECT_EQ(metadata.find("parent"), std::string::npos);

  // The zero chunk is a zero record; the manifest covers the disk in 1 MiB pieces.
  EXPECT_EQ(v.result.Trailer.Records, 4 + 1);
  EXPECT_EQ(v.result.Trailer.CapturedBytes, static_cast<int64_t>(disk.size()));
  EXPECT_EQ(v.result.Trailer.ZeroBytes, static_cast<int64_t>(kChunk));
  EXPECT_EQ(v.result.Manifest, Pieces(0, Bytes(disk)));
  ASSERT_EQ(v.result.Manifest.size(), 14u);
  EXPECT_TRUE(v.result.Manifest[5].Zero);
  EXPECT_FALSE(v.result.Manifest[0].Zero);
}

TEST(MakeImage, IncrementalStoresOnlyChangedChunks) {
  testing::TempDir dir;
  const std::string parent_disk = SmallDisk();
  std::string disk = parent_disk;
  // One flipped bit makes a chunk count as changed, and then the whole chunk is stored, as the
  // expected writes show.
  disk[kChunk * 2 + 7] ^= 1;   // the noise chunk
  disk[disk.size() - 1] ^= 1;  // the partial last chunk
  const auto parent_disk_path = dir.Write("parent.raw", parent_disk);
  const auto disk_path = dir.Write("disk.raw", disk);
  const auto parent_image = dir / "parent.mrby";
  const auto image = dir / "child.mrby";
  MakeOptions full;
  full.FormatVersion = 1;
  ASSERT_FALSE(
      MakeImage(Context::Background(), parent_disk_path.string(), parent_image.string(), full));
  MakeOptions inc = full;
  inc.ParentImage = parent_image.string();
  inc.ParentDisk = parent_disk_path.string();
  ASSERT_FALSE(MakeImage(Context::Background(), disk_path.string(), image.string(), inc));

  Verified p = VerifyFile(parent_image);
  // The parent's target brings its log of writes along, so the count below covers both images.
  // Only target is moved out of p; its result is still read further down.
  Verified c = VerifyFile(image, std::move(p.target));
  const std::vector<MemWriter::Write> child_writes = {{2 * kChunk, kChunk},
                                                      {3 * kChunk, kChunk * 3 / 8}};
  const auto& writes = c.target.writes;
  EXPECT_EQ(std::vector(writes.end() - 2, writes.end()), child_writes);
  // Four writes come from the parent, one for each chunk, and two from the child.
  EXPECT_EQ(writes.size(), 6u);
  EXPECT_EQ(c.target.disk, disk);
  EXPECT_EQ(c.meta.Kind, "incremental");
  ASSERT_TRUE(c.meta.Parent);
  EXPECT_EQ(c.meta.Parent->ID, "parent.mrby");
  const std::string parent_bytes = testing::ReadFile(parent_image);
  // An image file ends with its 32-byte SHA-256, and the child names its parent by that digest
  // besides the file name.
  EXPECT_EQ(c.meta.Parent->SHA256,
            crypto::Hex(Bytes(parent_bytes.substr(parent_bytes.size() - 32))));
  EXPECT_EQ(c.meta.Parent->SHA256, crypto::Hex(p.result.SHA256));
  EXPECT_TRUE(c.result.Manifest.empty());
}

TEST(MakeImage, FailureLeavesNothing) {
  testing::TempDir dir;
  const auto image = dir / "x.mrby";
  const auto disk_path = dir.Write("disk.raw", SmallDisk());
  EXPECT_TRUE(MakeImage(Context::Background(), (dir / "missing").string(), image.string(), {}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(MakeImage(ctx, disk_path.string(), image.string(), {}).Is(Canceled));
  MakeOptions v3;
  v3.FormatVersion = 3;
  EXPECT_TRUE(MakeImage(Context::Background(), disk_path.string(), image.string(), v3));
  MakeOptions orphan;
  orphan.ParentImage = (dir / "none.mrby").string();
  orphan.ParentDisk = disk_path.string();
  EXPECT_TRUE(MakeImage(Context::Background(), disk_path.string(), image.string(), orphan));
  // All the failed calls aimed at the same image path, so the one entry left is disk.raw: neither
  // an image nor a partial file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The GPT text counts only at the start of the second sector, so its place follows the sector
// size: at 4096 it means GPT with 4096-byte sectors and RAW with 512-byte ones. The MBR mark stays
// at byte 510 for either size.
TEST(PartitionStyle, FromTheFirstSectors) {
  // Gives a zeroed buffer with s copied in at the offset; s has to fit within size. The 100-byte
  // buffer is too short for either mark and must come out as RAW.
  const auto with = [](size_t at, std::string_view s, size_t size = 8192) {
    std::vector<uint8_t> b(size);
    std::copy(s.begin(), s.end(), b.begin() + at);
    return b;
  };
  const struct {
    std::vector<uint8_t> start;
    int64_t sector;
    const char* want;
  } cases[] = {
      {with(512, "EFI PART"), 512, "GPT"},  {with(4096, "EFI PART"), 4096, "GPT"},
      {with(4096, "EFI PART"), 512, "RAW"}, {with(510, "\x55\xAA"), 512, "MBR"},
      {with(510, "\x55\xAA"), 4096, "MBR"}, {with(510, "\xAA\x55"), 512, "RAW"},
      {with(0, "", 100), 512, "RAW"},
  };
  for (const auto& c : cases) EXPECT_EQ(PartitionStyle(c.start, c.sector), c.want);
}

// Zeros are preferred to compression, and data that does not shrink is kept raw. Empty contents
// count as zero, having no byte that differs from it.
TEST(ImageWriter, ChoosesTheRecordType) {
  const struct {
    std::vector<uint8_t> contents;
    uint8_t want;
  } cases[] = {
      {std::vector<uint8_t>(1000), kZero},
      {Text(1000), kCompressed},
      {Noise(1000), kRaw},
      {{}, kZero},
  };
  for (const auto& c : cases) {
    auto r = DataRecord(5, c.contents, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Header.Type, c.want);
    EXPECT_EQ(r->Header.RawLength, c.contents.size());
    EXPECT_EQ(r->Header.DiskOffset, 5);
  }
}

TEST(EncodeData, OneContextForManyChunksGivesTheRecordsOfAFreshOne) {
  Compressor z(3);
  // Room for a full chunk, so in this test a lack of space is never the reason for a raw record.
  std::vector<uint8_t> room(kChunk);
  const std::vector<uint8_t> cases[] = {
      Text(kChunk), Noise(kChunk), Text(kChunk / 3, 5), std::vector<uint8_t>(kChunk),
      Text(100, 2), Noise(10),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size());
    auto h = EncodeData(z, 4096, c, room);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->RawLength, c.size());
    EXPECT_EQ(h->DiskOffset, 4096);
    auto fresh = CompressedRecord(4096, c, 3);
    ASSERT_TRUE(fresh);
    if (std::ranges::all_of(c, [](uint8_t b) { return b == 0; })) {
      EXPECT_EQ(h->Type, kZero);
      EXPECT_EQ(h->StoredLength, 0u);
    } else if (fresh->Payload.size() < c.size()) {
      EXPECT_EQ(h->Type, kCompressed);
      EXPECT_EQ(h->Crc, fresh->Header.Crc);
      // Only the first StoredLength bytes of room belong to this record; what follows may be left
      // from an earlier one.
      EXPECT_EQ(std::string(room.begin(), room.begin() + h->StoredLength), fresh->Payload);
    } else {
      EXPECT_EQ(h->Type, kRaw);
      EXPECT_EQ(h->StoredLength, c.size());
      // The raw record has the same Crc as the compressed one of the same data, so the checksum is
      // taken before compression.
      EXPECT_EQ(h->Crc, fresh->Header.Crc);
    }
  }
}

TEST(EncodeData, RoomTooSmallForTheCompressedRecordGivesARawOne) {
  Compressor z(3);
  const std::vector<uint8_t> text = Text(100000);
  const size_t packed = CompressedRecord(0, text, 3)->Payload.size();
  std::vector<uint8_t> room(text.size());
  auto h = EncodeData(z, 0, text, room);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Type, kCompressed);
  EXPECT_EQ(h->StoredLength, packed);
  // Half the packed size cannot hold the compressed form. StoredLength is then 100000, more than
  // room holds, so a raw record's bytes have to come from the input and not from room.
  room.resize(packed / 2);
  h = EncodeData(z, 0, text, room);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Type, kRaw);
  EXPECT_EQ(h->StoredLength, text.size());
  // The context is still good for the next record.
  room.resize(text.size());
  h = EncodeData(z, 0, text, room);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->StoredLength, packed);
  EXPECT_TRUE(EncodeData(z, -1, text, room).error());
  // Filled with ones so that it is no zero chunk; too long an input is an error, not a reason to
  // fall back to raw.
  EXPECT_TRUE(EncodeData(z, 0, std::vector<uint8_t>(kChunk + 1, 1), room).error());
}

TEST(ImageWriter, RefusesWhatBreaksTheLimits) {
  std::string out;
  ImageWriter w(CollectInto(out));
  EXPECT_TRUE(w.Begin(2, std::string((16 << 20) + 1, ' ')));
  EXPECT_TRUE(RawRecord(0, std::vector<uint8_t>((4 << 20) + 1)).error());
  EXPECT_TRUE(CompressedRecord(0, std::vector<uint8_t>((4 << 20) + 1), 1).error());
  EXPECT_TRUE(ZeroRecord(0, (4 << 20) + 1).error());
  EXPECT_TRUE(RawRecord(-1, Text(10)).error());
  // The manifest limit counts entries: 4 MiB / 32 is 131072, which is accepted below, and one more
  // is refused.
  EXPECT_TRUE(ManifestRecord(Manifest((4 << 20) / 32 + 1)).error());
  EXPECT_FALSE(RawRecord(0, std::vector<uint8_t>(4 << 20)).error());
  EXPECT_FALSE(ManifestRecord(Manifest((4 << 20) / 32)).error());
}

TEST(ImageWriter, PiecesStopAtMiBBoundaries) {
  std::vector<uint8_t> b(30);
  b[25] = 1;
  // Pieces are cut at multiples of 1 MiB on the disk, not in the buffer. Starting 10 bytes before
  // the mark, bytes 0 to 9 form the first piece and 10 to 29 the second, which holds the byte set
  // at 25.
  const Manifest m = Pieces((1 << 20) - 10, b);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Off, (1 << 20) - 10);
  EXPECT_EQ(m[0].Len, 10u);
  EXPECT_TRUE(m[0].Zero);
  EXPECT_EQ(m[1].Off, 1 << 20);
  EXPECT_EQ(m[1].Len, 20u);
  EXPECT_FALSE(m[1].Zero);
  // The length is given because the literal starts with a NUL and would otherwise make an empty
  // view.
  const crypto::Digest d = crypto::Sha256::Of(std::string_view("\0\0\0\0\0\0\0\0\0\0", 10));
  EXPECT_TRUE(std::equal(m[0].Hash.begin(), m[0].Hash.end(), d.begin()));
}

// Scan works slice by slice and skips the hashing of zeros: what it finds
// must be what the plain definitions give, wherever the first byte that is
// not zero lies.
TEST(Scan, FindsWhatThePlainDefinitionsGive) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    int64_t offset;
    size_t length;
    std::vector<size_t> ones;  // the bytes that are not zero
  };
  const Case cases[] = {
      {"zeros", 0, kChunk, {}},
      {"zeros, then a byte past the first slices", 0, kChunk, {300 << 10}},
      {"a byte, then zeros", 0, kChunk, {0}},
      {"zeros in the first piece, bytes in the last", 0, kChunk, {3 * kMiB + 5}},
      {"pieces cut off the block boundaries", kMiB - 5, 2 * kMiB + 10, {2 * kMiB + 9}},
      {"the last byte of a block of words", 0, 1000, {255}},
      {"the first byte after the last whole block", 0, 1000, {768}},
      {"the last byte", 0, 1000, {999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b(c.length);
    for (size_t at : c.ones) b[at] = static_cast<uint8_t>(0x80 | at);
    const bool zero = c.ones.empty();
    const Scanned got = Scan(c.offset, b);
    EXPECT_EQ(got.Zero, zero);
    EXPECT_EQ(AllZero(b), zero);
    EXPECT_EQ(got.Crc, zero ? 0 : crypto::Crc32c(b));
    Manifest want;
    for (size_t at = 0; at < b.size();) {
      const int64_t off = c.offset + static_cast<int64_t>(at);
      const size_t len = std::min<size_t>(b.size() - at, kMiB - off % kMiB);
      const auto piece = std::span(b).subspan(at, len);
      Piece p{off,
              static_cast<uint32_t>(len),
              std::all_of(piece.begin(), piece.end(), [](uint8_t x) { return x == 0; }),
              {}};
      const crypto::Digest d = crypto::Sha256::Of(
          std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
      std::copy_n(d.begin(), p.Hash.size(), p.Hash.begin());
      want.push_back(p);
      at += len;
    }
    EXPECT_EQ(got.Pieces, want);
    EXPECT_EQ(Pieces(c.offset, b), want);
  }
}

}  // namespace
}  // namespace bm::mrby
