/*
 * Tests partition tables against images built here byte by byte, with field offsets written as
 * plain numbers, so an error in the library's own layout constants shows up. Most tests follow one
 * path: build lays down a primary table, Read decodes it, Fit or NewIDs changes it, Write stores
 * it, and the disk is examined or read again. Recorder stands between table and disk to log
 * operations and inject failures. Outside Windows a second group compares the results with those
 * of sgdisk on an image file.
 */
#include "gpt/gpt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/endian.h"
#include "testing/mem_disk.h"
#include "testing/temp_dir.h"

namespace bm::gpt {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::MemDisk;

// The usual disk size in sectors; with 512-byte sectors it makes 512,000,000 bytes, the figure in
// many expected messages.
constexpr int64_t kMillion = 1'000'000;

// The checksum of a header with its own field taken as zero.
uint32_t crcWithoutField(std::span<const uint8_t> header) {
  // Zeroing a copy reaches the value by another route than the library's chained pieces, so the
  // two check each other. Bytes 16 to 19 hold the checksum.
  Bytes copy(header.begin(), header.end());
  le::Store<uint32_t>(copy, 16, 0);
  return crypto::Crc32(copy);
}

const Guid kDiskID = MustGuid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

// What a test says about one entry; entryArrayOf turns it into bytes. A default Part has an
// all-zero type and so describes an unused entry.
struct Part {
  Guid type;
  Guid id;
  uint64_t first = 0, last = 0, attributes = 0;
  std::u16string name;
};

// The second partition starts at 206848, right after the first one's inclusive end. Its attribute
// has only the top bit set, which would be lost if the field were not kept in full 64 bits.
std::vector<Part> windowsParts() {
  return {
      {kEFISystem, MustGuid("11111111-2222-4333-8444-555555555555"), 2048, 206847, 1, u"EFI"},
      {kBasicData, MustGuid("66666666-7777-4888-9999-aaaaaaaaaaaa"), 206848, 399999,
       0x8000000000000000, u"Windows"},
  };
}

// A primary table as a partitioning tool leaves it: protective MBR, header
// and entry array; the backup copy is never read, so it is not written.
struct Layout {
  int64_t sector = 512;
  int64_t sectors = kMillion;  // as the header states it
  uint32_t header_size = 92;
  uint32_t entries = 128;
  uint32_t entry_size = 128;
  // LBA 2 is directly behind the header; a larger value leaves a gap.
  uint64_t entries_lba = 2;
  std::vector<Part> parts = windowsParts();
  // Because the checksum is taken afterwards, a patched header still passes that check and Read
  // goes on to the check under test.
  std::function<void(std::span<uint8_t>)> patch =
      nullptr;  // changes the header before its checksum
};

// Rounds up to whole sectors: 100 entries of 128 bytes are 12800 bytes, which take 25 sectors of
// 512 bytes but 4 of 4096.
int64_t entrySectorsOf(const Layout& l) {
  return (int64_t{l.entries} * l.entry_size + l.sector - 1) / l.sector;
}

// Slots beyond the parts stay zero and so read as unused. There must be no more parts than
// entries.
Bytes entryArrayOf(const Layout& l) {
  Bytes array(size_t{l.entries} * l.entry_size);
  for (size_t i = 0; i < l.parts.size(); i++) {
    std::span<uint8_t> slot = std::span(array).subspan(i * l.entry_size, l.entry_size);
    const Part& p = l.parts[i];
    std::copy(p.type.begin(), p.type.end(), slot.begin());
    std::copy(p.id.begin(), p.id.end(), slot.begin() + 16);
    le::Store<uint64_t>(slot, 32, p.first);
    le::Store<uint64_t>(slot, 40, p.last);
    le::Store<uint64_t>(slot, 48, p.attributes);
    // UTF-16 units with the low byte first. At most 36 fit; a shorter name is followed by the
    // zeros already there.
    for (size_t u = 0; u < p.name.size() && u < 36; u++) {
      slot[56 + 2 * u] = static_cast<uint8_t>(p.name[u]);
      slot[57 + 2 * u] = static_cast<uint8_t>(p.name[u] >> 8);
    }
    // Fills the part of an oversized entry behind its fields with a pattern, so that a test can
    // tell whether those bytes survive a write.
    for (size_t j = 128; j < slot.size(); j++) slot[j] = static_cast<uint8_t>(0xA0 + j);
  }
  return array;
}

// Writes the first sector's record, then the header and the array. A failed ASSERT leaves only
// this function, so the calling test goes on.
void build(MemDisk& disk, const Layout& l) {
  Bytes mbr(512);
  // Nonzero filler where boot code would be, so a stray change there is noticed.
  for (size_t i = 0; i < 446; i++) mbr[i] = static_cast<uint8_t>(i * 7);
  // The first partition record begins at 446: its type byte is at 450, its start at 454 and its
  // length at 458. 0xEE marks a protective record.
  mbr[450] = 0xEE;
  le::Store<uint32_t>(mbr, 454, 1);
  // The record covers all sectors but the first, capped at what 32 bits can hold.
  le::Store<uint32_t>(mbr, 458,
                      static_cast<uint32_t>(std::min<int64_t>(l.sectors - 1, UINT32_MAX)));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  ASSERT_FALSE(disk.WriteAt(mbr, 0));

  const Bytes array = entryArrayOf(l);
  const int64_t es = entrySectorsOf(l);
  // One sector long even when header_size claims more, as the cases with a bad size do; hence the
  // std::min calls further down.
  Bytes sector(static_cast<size_t>(l.sector));
  std::memcpy(sector.data(), "EFI PART", 8);
  le::Store<uint32_t>(sector, 8, 0x00010000);
  le::Store<uint32_t>(sector, 12, l.header_size);
  le::Store<uint64_t>(sector, 24, 1);
  // The LBA of the other header copy, in the last sector.
  le::Store<uint64_t>(sector, 32, l.sectors - 1);
  // The first usable sector follows the array: 2 + 32 = 34 by default.
  le::Store<uint64_t>(sector, 40, l.entries_lba + es);
  // The last usable sector lies before the backup array and header: of 1,000,000 sectors, 999,999
  // holds the header and 999,967 to 999,998 the array, which leaves 999,966.
  le::Store<uint64_t>(sector, 48, l.sectors - es - 2);
  std::copy(kDiskID.begin(), kDiskID.end(), sector.begin() + 56);
  le::Store<uint64_t>(sector, 72, l.entries_lba);
  le::Store<uint32_t>(sector, 80, l.entries);
  le::Store<uint32_t>(sector, 84, l.entry_size);
  le::Store<uint32_t>(sector, 88, crypto::Crc32(array));
  // A pattern behind the 92 bytes of known fields, for headers that are longer.
  for (size_t i = 92; i < std::min<size_t>(l.header_size, sector.size()); i++)
    sector[i] = static_cast<uint8_t>(0x5A ^ i);
  // Must come after all fields are set and before the checksum below.
  if (l.patch) l.patch(sector);
  le::Store<uint32_t>(
      sector, 16,
      crcWithoutField(std::span(sector).first(std::min<size_t>(l.header_size, sector.size()))));
  ASSERT_FALSE(disk.WriteAt(sector, l.sector));
  ASSERT_FALSE(disk.WriteAt(array, static_cast<int64_t>(l.entries_lba) * l.sector));
}

// These makers of patches capture by value, since the function they return is called later, from
// build.
std::function<void(std::span<uint8_t>)> field32(size_t at, uint32_t v) {
  return [=](std::span<uint8_t> h) { le::Store<uint32_t>(h, at, v); };
}
std::function<void(std::span<uint8_t>)> field64(size_t at, uint64_t v) {
  return [=](std::span<uint8_t> h) { le::Store<uint64_t>(h, at, v); };
}

// Counts and records the disk operations, and fails the one numbered fail_at
// (from 1) with failure.
class Recorder : public io::ReadWriterAt {
 public:
  explicit Recorder(MemDisk& disk) : disk_(disk) {}
  struct Op {
    char kind;
    int64_t offset;
    size_t size;
    bool operator==(const Op&) const = default;
  };
  // The operation is logged before it can fail, so ops.size() is its number counted from 1, and a
  // failed one is logged too. A failed operation never reaches the disk.
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    ops.push_back({'R', offset, buf.size()});
    return ops.size() == fail_at ? failure : disk_.ReadAt(buf, offset);
  }
  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override {
    ops.push_back({'W', offset, bytes.size()});
    return ops.size() == fail_at ? failure : disk_.WriteAt(bytes, offset);
  }
  std::vector<Op> ops;
  // Zero fails nothing, since the count is at least 1 by the time it is compared.
  size_t fail_at = 0;
  // Tests look for this very error with Is, which also finds it inside a wrapped one.
  Error failure = Error::New("the device is not ready");

 private:
  // Not owned: the disk must outlive the recorder.
  MemDisk& disk_;
};

// Compares the decoded fields only; raw is left to the tests that need it. The size check comes
// first because the loop indexes both vectors by the length of one.
void expectSameEntries(const std::vector<Entry>& got, const std::vector<Entry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].Type, want[i].Type) << i;
    EXPECT_EQ(got[i].ID, want[i].ID) << i;
    EXPECT_EQ(got[i].First, want[i].First) << i;
    EXPECT_EQ(got[i].Last, want[i].Last) << i;
    EXPECT_EQ(got[i].Attributes, want[i].Attributes) << i;
    EXPECT_EQ(got[i].Name, want[i].Name) << i;
  }
}

// On disk the first three groups have their low byte first and the last two stay as written:
// c12a7328 becomes 28 73 2a c1, while ba4b stays ba 4b.
TEST(GptGUID, TextToOnDiskOrder) {
  EXPECT_EQ(kEFISystem, (Guid{0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11, 0xba, 0x4b, 0x00,
                              0xa0, 0xc9, 0x3e, 0xc9, 0x3b}));
  EXPECT_EQ(kBasicData, (Guid{0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44, 0x87, 0xc0, 0x68,
                              0xb6, 0xb7, 0x26, 0x99, 0xc7}));
  EXPECT_EQ(MustGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), kEFISystem);
}

// Each case spoils one thing and expects the exact message, which shows which check stopped it.
TEST(GptRead, RejectsBadTables) {
  struct Case {
    const char* what;
    Layout layout;
    // Changes the finished disk after its checksums were taken, unlike Layout's patch, which
    // leaves them valid.
    std::function<void(MemDisk&)> damage;
    std::string want;
  };
  // Inverts the lowest bit of the byte at an absolute disk offset.
  auto flip = [](int64_t at) {
    return [at](MemDisk& d) {
      Bytes b = d.Bytes(at, 1);
      b[0] ^= 0x01;
      ASSERT_FALSE(d.WriteAt(b, at));
    };
  };
  // The offsets pick what notices the damage: 512 + 7 is the last byte of the signature, 512 + 8
  // the first byte after it, which only the checksum covers. Byte 300 of the header lies far
  // behind the known fields, so it is noticed only if the checksum spans the whole stated size.
  const Case cases[] = {
      {"no signature", {}, flip(512 + 7), "no GPT partition table at the start of the disk"},
      {"header size 91", {.header_size = 91}, {}, "bad GPT header size"},
      {"header longer than a sector", {.header_size = 513}, {}, "bad GPT header size"},
      {"header longer than a 4096-byte sector",
       {.sector = 4096, .header_size = 4097},
       {},
       "bad GPT header size"},
      {"header checksum", {}, flip(512 + 8), "GPT header checksum mismatch"},
      {"checksum over the whole header size",
       {.header_size = 512},
       flip(512 + 300),
       "GPT header checksum mismatch"},
      {"entry size 127", {.patch = field32(84, 127)}, {}, "bad GPT entry array"},
      {"no entries", {.patch = field32(80, 0)}, {}, "bad GPT entry array"},
      {"1,025 entries", {.entries = 1025}, {}, "bad GPT entry array"},
      {"entry array checksum", {}, flip(2 * 512 + 200), "GPT partition entries checksum mismatch"},
      {"entry array larger than the disk",
       {.patch =
            [](std::span<uint8_t> h) {
              // Count and entry size each pass their own limits, but 1024 times 0xFFFFFF80 is
              // almost 2^42 bytes, so the comparison with the disk's size must stop it before
              // memory is allocated.
              le::Store<uint32_t>(h, 80, 1024);
              le::Store<uint32_t>(h, 84, 0xFFFFFF80);
            }},
       {},
       "bad GPT entry array"},
      {"entry array beyond any disk",
       {.patch = field64(72, uint64_t{1} << 60)},
       {},
       "bad GPT entry array"},
      // The array's end is found without overflowing: at 2^63 it is beyond
      // any disk; one sector lower it is only beyond this one.
      {"entry array ending at 2^63",
       {.patch = field64(72, (uint64_t{1} << 54) - 32)},
       {},
       "bad GPT entry array"},
      {"entry array ending a sector before 2^63",
       {.patch = field64(72, (uint64_t{1} << 54) - 33)},
       {},
       "offset 9223372036854758912 and length 16384 are outside the 512000000-byte disk"},
      {"entry array past the end of the disk",
       {.patch = field64(72, kMillion - 10)},
       {},
       "offset 511994880 and length 16384 are outside the 512000000-byte disk"},
  };
  for (const Case& c : cases) {
    MemDisk disk(c.layout.sectors * c.layout.sector);
    build(disk, c.layout);
    if (c.damage) c.damage(disk);
    Result<Table> t = Read(disk, c.layout.sector, disk.size());
    EXPECT_EQ(t.error().text(), c.want) << c.what;
  }
  MemDisk disk(kMillion * 512);
  build(disk, {});
  // A sector size of zero is turned away before it can serve as a divisor or an offset.
  EXPECT_EQ(Read(disk, 0, disk.size()).error().text(), "bad sector size 0");
}

TEST(GptRead, PassesReadErrors) {
  MemDisk disk(kMillion * 512);
  build(disk, {});
  // Read makes two disk reads: the first, for the header, adds a prefix to the error, and the
  // second, for the entry array, passes it on unchanged.
  for (size_t fail_at : {1, 2}) {
    Recorder r(disk);
    r.fail_at = fail_at;
    Error err = Read(r, 512, disk.size()).error();
    EXPECT_TRUE(err.Is(r.failure)) << err.text();
    EXPECT_EQ(err.text(), fail_at == 1 ? "reading the partition table: the device is not ready"
                                       : "the device is not ready");
  }
  // The header sector would span bytes 512 to 1023, past the end of this disk.
  MemDisk tiny(1000);
  EXPECT_EQ(Read(tiny, 512, 1000).error().text(),
            "reading the partition table: offset 512 and length 512 are outside the 1000-byte "
            "disk");
}

TEST(GptRead, AcceptsTables) {
  struct Case {
    const char* what;
    Layout layout;
  };
  // Among the limits accepted here are a header that fills its sector and the largest entry count.
  // A single 128-byte entry gives an array shorter than one sector.
  const Case cases[] = {
      {"128 entries of 128 bytes", {}},
      {"header size 512 on 512-byte sectors", {.header_size = 512}},
      {"1,024 entries", {.entries = 1024}},
      {"entries of 256 bytes", {.entry_size = 256}},
      {"4096-byte sectors", {.sector = 4096, .header_size = 4096}},
      {"array after a gap", {.entries_lba = 40}},
      {"one entry", {.entries = 1, .parts = {windowsParts()[1]}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Layout& l = c.layout;
    // The extra 1000 bytes hold one more whole sector of 512 bytes but none of 4096, so
    // DiskSectors must be rounded down.
    MemDisk disk(l.sectors * l.sector + 1000);  // not a whole number of sectors
    build(disk, l);
    Result<Table> t = Read(disk, l.sector, disk.size());
    ASSERT_TRUE(t) << t.error().text();
    const int64_t es = entrySectorsOf(l);
    EXPECT_EQ(t->SectorSize, l.sector);
    EXPECT_EQ(t->DiskSectors, l.sectors + 1000 / l.sector);
    // The kept header has the stated header size, not the sector's.
    EXPECT_EQ(t->header, disk.Bytes(l.sector, l.header_size));
    EXPECT_EQ(t->EntriesLBA, l.entries_lba);
    EXPECT_EQ(t->NumEntries, l.entries);
    EXPECT_EQ(t->EntrySize, l.entry_size);
    EXPECT_EQ(t->entriesBytes, int64_t{l.entries} * l.entry_size);
    EXPECT_EQ(t->FirstUsable, l.entries_lba + es);
    EXPECT_EQ(t->LastUsable, static_cast<uint64_t>(l.sectors - es - 2));
    ASSERT_EQ(t->Entries.size(), l.entries);
    const Bytes array = entryArrayOf(l);
    // Every entry is compared, including the unused ones, as they must keep their place in the
    // array.
    for (size_t i = 0; i < l.entries; i++) {
      const Entry& e = t->Entries[i];
      EXPECT_EQ(e.raw,
                Bytes(array.begin() + i * l.entry_size, array.begin() + (i + 1) * l.entry_size))
          << i;
      // Slots without a part were left zero by entryArrayOf.
      if (i >= l.parts.size()) {
        EXPECT_FALSE(e.Used()) << i;
        continue;
      }
      const Part& p = l.parts[i];
      EXPECT_TRUE(e.Used());
      EXPECT_EQ(e.Type, p.type);
      EXPECT_EQ(e.ID, p.id);
      EXPECT_EQ(e.First, p.first);
      EXPECT_EQ(e.Last, p.last);
      EXPECT_EQ(e.Attributes, p.attributes);
    }
  }
}

TEST(GptRead, Names) {
  struct Case {
    std::u16string units;
    std::string want;
  };
  // The first name fills all 36 units and so has no zero behind it. A zero between letters is part
  // of the name; the explicit length 3 keeps it in the literal. A surrogate pair becomes one
  // four-byte UTF-8 sequence, and a lone surrogate becomes the replacement character U+FFFD.
  const Case cases[] = {
      {u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
      {u"Basic data partition", "Basic data partition"},
      {u"", ""},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"\U0001F600 Fotos", "\xF0\x9F\x98\x80 Fotos"},
      {std::u16string(1, char16_t{0xD800}) + u"z", "\xEF\xBF\xBDz"},
  };
  Layout l;
  l.parts.clear();
  // One entry for each case, in order, so the index of a case is also that of its entry. They all
  // claim sector 34, which does not matter because Read does not compare partition ranges.
  for (const Case& c : cases) l.parts.push_back({kBasicData, {}, 34, 34, 0, c.units});
  MemDisk disk(l.sectors * l.sector);
  build(disk, l);
  Result<Table> t = Read(disk, l.sector, disk.size());
  ASSERT_TRUE(t) << t.error().text();
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(t->Entries[i].Name, cases[i].want) << i;
}

TEST(GptFit, LastUsableOrThePartitionInTheWay) {
  struct Case {
    const char* what;
    std::vector<Part> parts;
    int64_t sector;
    int64_t disk_size;
    std::string want_error;
    // Looked at only when no error is expected.
    uint64_t want_last_usable = 0;
  };
  // Every part starts at 2048 with the same ID; the cases differ in the end, the name and whether
  // the entry is used.
  auto part = [](uint64_t last, std::u16string name, Guid type = kBasicData) {
    return Part{type, MustGuid("12345678-1234-4234-8234-123456789abc"), 2048, last, 0, name};
  };
  const Guid unused{};
  // For 512-byte sectors the limit is the sector count less 34, so 1,000,000 sectors allow an end
  // at 999,966. A disk one byte short holds only 999,999 whole sectors and the limit drops to
  // 999,965. With 4096-byte sectors the array takes 4 sectors and the limit is 1,000,000 - 6 =
  // 999,994. The end beyond 2^63 would turn negative in a signed comparison and seem to fit.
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
    // The table is built for 500,000 sectors, although many parts end far behind that. Read
    // accepts them, so the verdict comes from Fit and the size it is given.
    Layout l{.sector = c.sector, .sectors = 500'000, .parts = c.parts};
    MemDisk disk(l.sectors * l.sector);
    build(disk, l);
    Result<Table> t = Read(disk, l.sector, disk.size());
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ(t->Fit(c.disk_size).text(), c.want_error);
    // After a refused Fit the table must not be used further, so its fields are not examined.
    if (!c.want_error.empty()) continue;
    EXPECT_EQ(t->LastUsable, c.want_last_usable);
    EXPECT_EQ(t->DiskSectors, c.disk_size / c.sector);
  }
}

// Checks one written copy of the header and its entry array against the
// header as read.
void expectCopy(MemDisk& disk, const Table& t, uint64_t my_lba, uint64_t alternate_lba,
                uint64_t entries_lba) {
  // Tells in a failure which of the two copies was being checked.
  SCOPED_TRACE(my_lba);
  Bytes sector = disk.Bytes(static_cast<int64_t>(my_lba) * t.SectorSize, t.SectorSize);
  // The span covers the header alone; the rest of the sector is examined at the end.
  std::span<const uint8_t> h = std::span(sector).first(t.header.size());
  EXPECT_EQ(le::Load<uint64_t>(h, 24), my_lba);
  EXPECT_EQ(le::Load<uint64_t>(h, 32), alternate_lba);
  EXPECT_EQ(le::Load<uint64_t>(h, 48), t.LastUsable);
  EXPECT_EQ(le::Load<uint64_t>(h, 72), entries_lba);
  // The checksum must match this copy's own bytes, which differ from the other copy's in the LBAs.
  EXPECT_EQ(le::Load<uint32_t>(h, 16), crcWithoutField(h));
  Bytes array = disk.Bytes(static_cast<int64_t>(entries_lba) * t.SectorSize, t.entriesBytes);
  EXPECT_EQ(le::Load<uint32_t>(h, 88), crypto::Crc32(array));
  // Everything else as read, and zeros after the header.
  for (size_t i = 0; i < h.size(); i++) {
    // The fields a write may change: checksum (16 to 19), own and other LBA (24 to 39), last
    // usable sector (48 to 55), array LBA (72 to 79) and array checksum (88 to 91).
    const bool rewritten = (i >= 16 && i < 20) || (i >= 24 && i < 40) || (i >= 48 && i < 56) ||
                           (i >= 72 && i < 80) || (i >= 88 && i < 92);
    if (!rewritten) {
      EXPECT_EQ(h[i], t.header[i]) << "header byte " << i;
    }
  }
  EXPECT_TRUE(std::all_of(sector.begin() + h.size(), sector.end(), [](uint8_t b) { return !b; }));
}

TEST(GptWrite, BothCopiesAtTheirPlaces) {
  struct Case {
    int64_t sector;
    uint32_t entries, entry_size;
    uint64_t want_last_usable, want_backup_entries;
  };
  // The backup array ends right before the last sector, and the last usable sector is right before
  // the array. 1024 entries of 256 bytes take 512 sectors, so the array starts at 999,999 - 512 =
  // 999,487 and 999,486 is the last usable sector.
  const Case cases[] = {
      {512, 128, 128, 999'966, 999'967},  {4096, 128, 128, 999'994, 999'995},
      {512, 100, 128, 999'973, 999'974},  {4096, 100, 128, 999'994, 999'995},
      {512, 1024, 256, 999'486, 999'487},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} entries of {} bytes, {}-byte sectors", c.entries, c.entry_size, c.sector));
    // A header of 120 bytes has 28 patterned bytes behind the known fields, which both copies must
    // carry over.
    Layout l{.sector = c.sector,
             .sectors = 500'000,
             .header_size = 120,
             .entries = c.entries,
             .entry_size = c.entry_size};
    // The disk has its new size from the start, while the table still describes half of it.
    MemDisk disk(kMillion * c.sector);
    build(disk, l);
    // Taken before the write: with no new identities, both copies of the array must equal these
    // bytes.
    const Bytes primary_array = disk.Bytes(2 * c.sector, size_t{c.entries} * c.entry_size);
    // Read is given the old size, so the later Fit is what moves the backup copy.
    Result<Table> t = Read(disk, c.sector, l.sectors * c.sector);
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_FALSE(t->Fit(kMillion * c.sector));
    EXPECT_EQ(t->LastUsable, c.want_last_usable);
    ASSERT_FALSE(t->Write(disk));

    // The primary header is at LBA 1 and names the last sector as its other copy; the backup
    // header names them the other way round.
    expectCopy(disk, *t, 1, kMillion - 1, 2);
    expectCopy(disk, *t, kMillion - 1, 1, c.want_backup_entries);
    EXPECT_EQ(
        disk.Bytes(static_cast<int64_t>(c.want_backup_entries) * c.sector, primary_array.size()),
        primary_array);
    EXPECT_EQ(disk.Bytes(2 * c.sector, primary_array.size()), primary_array);

    // The written primary copy must pass Read's own checks, too.
    Result<Table> again = Read(disk, c.sector, disk.size());
    ASSERT_TRUE(again) << again.error().text();
    expectSameEntries(again->Entries, t->Entries);
  }
}

TEST(GptWrite, NewIDsChangeOnlyTheIdentities) {
  // Entries of 256 bytes have 128 patterned bytes behind their fields, which must survive the
  // change.
  Layout l{.entry_size = 256};
  l.parts.insert(l.parts.begin() + 1, Part{});  // an unused entry between used ones
  MemDisk disk(l.sectors * l.sector);
  build(disk, l);
  Result<Table> t = Read(disk, l.sector, disk.size());
  ASSERT_TRUE(t) << t.error().text();
  // A copy, because NewIDs changes the table in place.
  const Table before = *t;
  ASSERT_FALSE(t->NewIDs());

  // The disk's GUID has no field of its own in Table and is taken from header bytes 56 to 71.
  const Guid disk_id = [&] {
    Guid g;
    std::copy_n(t->header.begin() + 56, 16, g.begin());
    return g;
  }();
  EXPECT_NE(disk_id, kDiskID);
  // A random GUID has version 4 in the top half of its third group, whose high byte is at index 7
  // on disk.
  EXPECT_EQ(disk_id[7] & 0xF0, 0x40);
  // A set drops repeats, so its final size shows whether all identities differ.
  std::set<Guid> ids{disk_id};
  for (size_t i = 0; i < t->Entries.size(); i++) {
    const Entry& e = t->Entries[i];
    if (!e.Used()) {
      // An unused entry must keep its all-zero ID.
      EXPECT_EQ(e.ID, Guid{}) << i;
      continue;
    }
    EXPECT_NE(e.ID, before.Entries[i].ID) << i;
    // The top two bits of byte 8 are the variant and must be 10.
    EXPECT_EQ(e.ID[8] & 0xC0, 0x80) << i;
    ids.insert(e.ID);
  }
  EXPECT_EQ(ids.size(), 3u);  // the disk and two used entries, all different

  ASSERT_FALSE(t->Write(disk));
  Result<Table> again = Read(disk, l.sector, disk.size());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(std::vector(again->header.begin() + 56, again->header.begin() + 72),
            std::vector(disk_id.begin(), disk_id.end()));
  // Shows that the new identities reached the disk and not just the table in memory.
  expectSameEntries(again->Entries, t->Entries);
  for (size_t i = 0; i < again->Entries.size(); i++) {
    // Names and the bytes past the fields stay exactly as read.
    EXPECT_TRUE(std::equal(again->Entries[i].raw.begin() + 56, again->Entries[i].raw.end(),
                           before.Entries[i].raw.begin() + 56))
        << i;
    EXPECT_EQ(again->Entries[i].Name, before.Entries[i].Name);
    EXPECT_EQ(again->Entries[i].Type, before.Entries[i].Type);
    EXPECT_EQ(again->Entries[i].First, before.Entries[i].First);
    EXPECT_EQ(again->Entries[i].Last, before.Entries[i].Last);
  }
}

TEST(GptWrite, BackupFirstAndErrorsUnchanged) {
  Layout l;
  MemDisk disk(l.sectors * l.sector);
  build(disk, l);
  Result<Table> t = Read(disk, l.sector, disk.size());
  ASSERT_TRUE(t) << t.error().text();
  using Op = Recorder::Op;
  // Backup array, backup header, primary array, primary header, then the first sector read and
  // written back. The old primary copy stays whole until the backup is complete, and each header
  // follows the array it describes. 16384 is 128 entries of 128 bytes.
  const std::vector<Op> want = {
      {'W', 999'967 * 512, 16384},
      {'W', 999'999 * 512, 512},
      {'W', 2 * 512, 16384},
      {'W', 512, 512},
      {'R', 0, 512},
      {'W', 0, 512},
  };
  Recorder r(disk);
  ASSERT_FALSE(t->Write(r));
  EXPECT_EQ(r.ops, want);
  // Fails each operation in turn. Write is const, so the same table serves for every round.
  for (size_t fail_at = 1; fail_at <= want.size(); fail_at++) {
    Recorder failing(disk);
    failing.fail_at = fail_at;
    Error err = t->Write(failing);
    EXPECT_TRUE(err.Is(failing.failure)) << fail_at;
    EXPECT_EQ(err.text(), "the device is not ready");
    // Nothing is attempted after the operation that failed.
    EXPECT_EQ(failing.ops.size(), fail_at);
  }
}

TEST(GptWrite, RefusesTablesThatOverlapThemselves) {
  // Without partitions, only the table's own areas can collide.
  Layout l{.parts = {}};
  MemDisk disk(l.sectors * l.sector);
  build(disk, l);
  Result<Table> t = Read(disk, l.sector, disk.size());
  ASSERT_TRUE(t) << t.error().text();
  // The primary array takes sectors 2 to 33. With 66 sectors the backup header is at 65 and its
  // array at 33 to 64, so both arrays claim sector 33.
  Table small = *t;
  small.DiskSectors = 66;  // the backup array would overlap the primary one
  EXPECT_EQ(small.Write(disk).text(), "the partition table does not fit on a 33792-byte disk");
  Table low = *t;
  low.EntriesLBA = 1;  // over the primary header
  EXPECT_EQ(low.Write(disk).text(), "the partition table does not fit on a 512000000-byte disk");
  Table fits = *t;
  // One sector more moves the backup array to 34 to 65, directly behind the primary one, which is
  // the smallest disk that fits.
  fits.DiskSectors = 67;
  EXPECT_FALSE(fits.Write(disk));
}

TEST(GptWrite, ProtectiveMBR) {
  struct Case {
    const char* what;
    int64_t sector;
    int64_t disk_sectors;
    // Alters the first sector after build; empty for the cases that keep it.
    std::function<void(Bytes&)> edit;
    std::optional<uint32_t> want;  // none: the first sector stays as it was
  };
  // The count is the number of sectors less one. At 2^32 sectors it just fits into 32 bits; at
  // 2^32 + 2 it is capped, where plain truncation would give 1. The last three cases lack the
  // signature or a protective type in the first record, and one of them has it in the second
  // record at 466.
  const Case cases[] = {
      {"protective", 512, kMillion, {}, 999'999},
      {"4096-byte sectors", 4096, kMillion, {}, 999'999},
      {"2^32 sectors", 512, int64_t{1} << 32, {}, 0xFFFFFFFF},
      {"more than 2^32 sectors", 512, (int64_t{1} << 32) + 2, {}, 0xFFFFFFFF},
      {"far more, 4096-byte sectors", 4096, int64_t{1} << 36, {}, 0xFFFFFFFF},
      {"no boot signature", 512, kMillion, [](Bytes& m) { m[511] = 0; }, std::nullopt},
      {"not a protective record", 512, kMillion, [](Bytes& m) { m[450] = 0x07; }, std::nullopt},
      {"protective record second", 512, kMillion,
       [](Bytes& m) {
         m[450] = 0x07;
         m[466] = 0xEE;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // build records 499,999 sectors, so the expected count can come only from Write.
    Layout l{.sector = c.sector, .sectors = 500'000};
    MemDisk disk(c.disk_sectors * c.sector);
    build(disk, l);
    if (c.edit) {
      Bytes mbr = disk.Bytes(0, 512);
      c.edit(mbr);
      ASSERT_FALSE(disk.WriteAt(mbr, 0));
    }
    // The whole sector, so with 4096-byte sectors the bytes behind the first 512 are compared as
    // well.
    const Bytes before = disk.Bytes(0, static_cast<size_t>(c.sector));
    Result<Table> t = Read(disk, c.sector, disk.size());
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_FALSE(t->Fit(disk.size()));
    ASSERT_FALSE(t->Write(disk));
    Bytes after = disk.Bytes(0, static_cast<size_t>(c.sector));
    if (c.want) {
      EXPECT_EQ(le::Load<uint32_t>(after, 458), *c.want);
      // Puts the old count back, so the comparison below covers every other byte of the sector.
      le::Store<uint32_t>(after, 458, le::Load<uint32_t>(before, 458));
    }
    EXPECT_EQ(after, before);
  }
}

#ifndef _WIN32

// The disk image file as a disk.
class FileDisk : public io::ReadWriterAt {
 public:
  // Opening for both input and output keeps the file's content; it must exist already.
  explicit FileDisk(const std::filesystem::path& p)
      : f_(p, std::ios::binary | std::ios::in | std::ios::out) {}
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    f_.seekg(offset);
    f_.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    // A short read fails as well. Nothing clears the stream's error state, so later operations on
    // this object fail too.
    if (!f_) return Errorf("reading {} bytes at {} failed", buf.size(), offset);
    return {};
  }
  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override {
    f_.seekp(offset);
    f_.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
    // Pushes the bytes out of the stream's buffer, so that a write error shows in this call.
    f_.flush();
    if (!f_) return Errorf("writing {} bytes at {} failed", bytes.size(), offset);
    return {};
  }

 private:
  std::fstream f_;
};

// The tool's output (both streams) and whether it exited with 0.
std::string run(const std::string& command, bool* ok = nullptr) {
  // When the command cannot be started, the output is empty and ok keeps its value, so callers set
  // it to false beforehand.
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // Reads to the end before pclose, so a command with much output is not stopped by a full pipe.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  if (ok) *ok = status == 0;
  return out;
}

// The text after "label: " up to the end of its line.
std::string field(const std::string& output, const std::string& label) {
  // Takes the first occurrence and gives an empty string when there is none.
  const size_t at = output.find(label + ": ");
  if (at == std::string::npos) return "";
  const size_t from = at + label.size() + 2;
  // On a last line without a line feed the length becomes very large, and substr stops at the end
  // of the text.
  return output.substr(from, output.find('\n', from) - from);
}

// Text without a blank is returned whole.
std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

// One partition as `sgdisk -i` describes it.
struct Listed {
  std::string type, id, name;
  uint64_t first = 0, last = 0;
};

// number counts from 1, as sgdisk does. If a sector line is absent, stoull throws on the empty
// text and the test fails.
Listed listed(const std::filesystem::path& image, int number) {
  const std::string out = run(fmt::format("sgdisk -i {} '{}'", number, image.string()));
  Listed l;
  l.type = firstWord(field(out, "Partition GUID code"));
  l.id = field(out, "Partition unique GUID");
  // The number is followed by a remark on the same line, hence the first word only.
  l.first = std::stoull(firstWord(field(out, "First sector")));
  l.last = std::stoull(firstWord(field(out, "Last sector")));
  const std::string name = field(out, "Partition name");
  l.name = name.size() >= 2 ? name.substr(1, name.size() - 2) : name;  // drop the quotes
  return l;
}

Guid diskID(const Table& t) {
  Guid g;
  std::copy_n(t.header.begin() + 56, 16, g.begin());
  return g;
}

// 200 MiB, or 409,600 sectors of 512 bytes.
constexpr int64_t kImageSize = 200 << 20;

// A disk image partitioned as a Windows disk by sgdisk.
class GptSgdisk : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_ / "disk.img";
    // resize_file needs an existing file, so an empty one is made first.
    std::ofstream(image_, std::ios::binary).close();
    std::filesystem::resize_file(image_, kImageSize);
    bool ok = false;
    // Clears the table, then makes a 100 MiB EFI partition from sector 2048 and a Windows
    // partition in the space that remains. The types ef00 and 0700 are sgdisk's short codes.
    std::string out =
        run(fmt::format(
                "sgdisk -o -n 1:2048:+100M -t 1:ef00 -c 1:EFI -n 2:0:0 -t 2:0700 -c 2:Windows '{}'",
                image_.string()),
            &ok);
    // A failure here, such as an absent sgdisk, keeps the test body from running.
    ASSERT_TRUE(ok) << out;
  }

  // size is what Read takes as the disk's size. A failed read is recorded and gives an empty
  // table, so the caller goes on and must check before it indexes Entries.
  Table read(int64_t size) {
    FileDisk disk(image_);
    Result<Table> t = Read(disk, 512, size);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : Table{};
  }

  // Judges by the message in sgdisk's output, not by its exit status.
  void expectVerified(const std::filesystem::path& image) {
    const std::string out = run(fmt::format("sgdisk -v '{}'", image.string()));
    EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
  }

  testing::TempDir dir_;
  std::filesystem::path image_;
};

TEST_F(GptSgdisk, ReadsItsTable) {
  Table t = read(kImageSize);
  // Fatal, because the checks below index the entries.
  ASSERT_EQ(t.Entries.size(), 128u);
  EXPECT_EQ(t.EntrySize, 128u);
  const std::string listing = run(fmt::format("sgdisk -p '{}'", image_.string()));
  EXPECT_EQ(field(listing, "Disk identifier (GUID)"), GuidText(diskID(t)));
  EXPECT_NE(listing.find(fmt::format("First usable sector is {}, last usable sector is {}",
                                     t.FirstUsable, t.LastUsable)),
            std::string::npos)
      << listing;
  // The GUIDs that sgdisk reports for the codes ef00 and 0700, in partition order.
  const std::string types[] = {GuidText(kEFISystem), GuidText(kBasicData)};
  for (int n = 1; n <= 2; n++) {
    SCOPED_TRACE(n);
    // sgdisk numbers partitions from 1, the vector from 0.
    const Entry& e = t.Entries[n - 1];
    const Listed want = listed(image_, n);
    EXPECT_EQ(want.type, types[n - 1]);
    EXPECT_EQ(GuidText(e.Type), want.type);
    EXPECT_EQ(GuidText(e.ID), want.id);
    EXPECT_EQ(e.First, want.first);
    EXPECT_EQ(e.Last, want.last);
    EXPECT_EQ(e.Name, want.name);
  }
  EXPECT_NE(t.Entries[0].ID, t.Entries[1].ID);
  for (size_t i = 2; i < t.Entries.size(); i++) EXPECT_FALSE(t.Entries[i].Used()) << i;
}

// Two copies of one image grow from 200 to 300 MiB; sgdisk moves the backup copy in one, Fit and
// Write in the other, and the results are compared.
TEST_F(GptSgdisk, FitOnAGrownDiskAsItsRelocation) {
  constexpr int64_t kGrown = 300 << 20;
  const std::filesystem::path fixed = dir_ / "fixed.img";
  bool ok = false;
  // Copied before either file grows or is changed, so both start from the same table.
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
    // The inner block closes the file before sgdisk and cmp open it.
    FileDisk disk(image_);
    ASSERT_FALSE(t.Write(disk));
  }
  expectVerified(image_);
  // Both copies byte for byte; of the MBR, whose made-up geometry the tool
  // also rewrites, the sector count.
  for (const char* range : {"-i 512", "-i 458 -n 4"}) {
    // cmp exits with 0 only when the ranges are equal. "-i 512" skips the first sector and
    // compares all the rest; "-i 458 -n 4" compares just the four bytes of the count.
    out = run(fmt::format("cmp {} '{}' '{}'", range, image_.string(), fixed.string()), &ok);
    EXPECT_TRUE(ok) << range << ": " << out;
  }
}

TEST_F(GptSgdisk, NewIDsShowInItsListing) {
  // Listed before the write, since the image is changed in place.
  const Listed before[] = {listed(image_, 1), listed(image_, 2)};
  Table t = read(kImageSize);
  const Guid old_disk = diskID(t);
  ASSERT_FALSE(t.NewIDs());
  {
    FileDisk disk(image_);
    ASSERT_FALSE(t.Write(disk));
  }
  expectVerified(image_);
  const std::string listing = run(fmt::format("sgdisk -p '{}'", image_.string()));
  // The new identity must be read the same way by sgdisk as by this code, byte order included.
  EXPECT_EQ(field(listing, "Disk identifier (GUID)"), GuidText(diskID(t)));
  EXPECT_NE(diskID(t), old_disk);
  for (int n = 1; n <= 2; n++) {
    SCOPED_TRACE(n);
    const Listed& was = before[n - 1];
    const Listed now = listed(image_, n);
    EXPECT_EQ(now.id, GuidText(t.Entries[n - 1].ID));
    EXPECT_NE(now.id, was.id);
    // Type, name and range must come through the change of identity untouched.
    EXPECT_EQ(now.type, was.type);
    EXPECT_EQ(now.name, was.name);
    EXPECT_EQ(now.first, was.first);
    EXPECT_EQ(now.last, was.last);
  }
}

#else

// Takes the place of the sgdisk tests on Windows, so the run reports them as skipped and not as
// absent.
TEST(GptSgdisk, NeedsTheLinuxTool) { GTEST_SKIP() << "sgdisk is a Linux tool"; }

#endif

}  // namespace
}  // namespace bm::gpt
