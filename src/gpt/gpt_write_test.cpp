// Writing a table: both copies at their places, new identities, the order of
// the writes and their errors, overlapping copies refused, the protective MBR,
// and new identities as sgdisk lists them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "gpt/gpt.h"
#include "gpt/gpt_fixtures.h"

namespace bm::gpt {
namespace {

using namespace fixtures;

// Checks one written copy of the header and its entry array against the
// header as read.
void expectCopy(MemDisk& disk, const Table& t, uint64_t my_lba, uint64_t alternate_lba,
                uint64_t entries_lba) {
  SCOPED_TRACE(my_lba);
  Bytes sector = disk.Bytes(static_cast<int64_t>(my_lba) * t.SectorSize, t.SectorSize);
  std::span<const uint8_t> h = std::span(sector).first(t.header.size());
  EXPECT_EQ(le::Load<uint64_t>(h, 24), my_lba);
  EXPECT_EQ(le::Load<uint64_t>(h, 32), alternate_lba);
  EXPECT_EQ(le::Load<uint64_t>(h, 48), t.LastUsable);
  EXPECT_EQ(le::Load<uint64_t>(h, 72), entries_lba);
  EXPECT_EQ(le::Load<uint32_t>(h, 16), crcWithoutField(h));
  Bytes array = disk.Bytes(static_cast<int64_t>(entries_lba) * t.SectorSize, t.entriesBytes);
  EXPECT_EQ(le::Load<uint32_t>(h, 88), crypto::Crc32(array));
  // Everything else as read, and zeros after the header.
  for (size_t i = 0; i < h.size(); i++) {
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
  const Case cases[] = {
      {512, 128, 128, 999'966, 999'967},  {4096, 128, 128, 999'994, 999'995},
      {512, 100, 128, 999'973, 999'974},  {4096, 100, 128, 999'994, 999'995},
      {512, 1024, 256, 999'486, 999'487},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("{} entries of {} bytes, {}-byte sectors", c.entries, c.entry_size, c.sector));
    Layout l{.sector = c.sector,
             .sectors = 500'000,
             .header_size = 120,
             .entries = c.entries,
             .entry_size = c.entry_size};
    MemDisk disk(kMillion * c.sector);
    build(disk, l);
    const Bytes primary_array = disk.Bytes(2 * c.sector, size_t{c.entries} * c.entry_size);
    Result<Table> t = Read(disk, c.sector, l.sectors * c.sector);
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_FALSE(t->Fit(kMillion * c.sector));
    EXPECT_EQ(t->LastUsable, c.want_last_usable);
    ASSERT_FALSE(t->Write(disk));

    expectCopy(disk, *t, 1, kMillion - 1, 2);
    expectCopy(disk, *t, kMillion - 1, 1, c.want_backup_entries);
    EXPECT_EQ(
        disk.Bytes(static_cast<int64_t>(c.want_backup_entries) * c.sector, primary_array.size()),
        primary_array);
    EXPECT_EQ(disk.Bytes(2 * c.sector, primary_array.size()), primary_array);

    Result<Table> again = Read(disk, c.sector, disk.size());
    ASSERT_TRUE(again) << again.error().text();
    expectSameEntries(again->Entries, t->Entries);
  }
}

TEST(GptWrite, NewIDsChangeOnlyTheIdentities) {
  Layout l{.entry_size = 256};
  l.parts.insert(l.parts.begin() + 1, Part{});  // an unused entry between used ones
  MemDisk disk(l.sectors * l.sector);
  build(disk, l);
  Result<Table> t = Read(disk, l.sector, disk.size());
  ASSERT_TRUE(t) << t.error().text();
  const Table before = *t;
  ASSERT_FALSE(t->NewIDs());

  const Guid disk_id = [&] {
    Guid g;
    std::copy_n(t->header.begin() + 56, 16, g.begin());
    return g;
  }();
  EXPECT_NE(disk_id, kDiskID);
  EXPECT_EQ(disk_id[7] & 0xF0, 0x40);
  std::set<Guid> ids{disk_id};
  for (size_t i = 0; i < t->Entries.size(); i++) {
    const Entry& e = t->Entries[i];
    if (!e.Used()) {
      EXPECT_EQ(e.ID, Guid{}) << i;
      continue;
    }
    EXPECT_NE(e.ID, before.Entries[i].ID) << i;
    EXPECT_EQ(e.ID[8] & 0xC0, 0x80) << i;
    ids.insert(e.ID);
  }
  EXPECT_EQ(ids.size(), 3u);  // the disk and two used entries, all different

  ASSERT_FALSE(t->Write(disk));
  Result<Table> again = Read(disk, l.sector, disk.size());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(std::vector(again->header.begin() + 56, again->header.begin() + 72),
            std::vector(disk_id.begin(), disk_id.end()));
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
  for (size_t fail_at = 1; fail_at <= want.size(); fail_at++) {
    Recorder failing(disk);
    failing.fail_at = fail_at;
    Error err = t->Write(failing);
    EXPECT_TRUE(err.Is(failing.failure)) << fail_at;
    EXPECT_EQ(err.text(), "the device is not ready");
    EXPECT_EQ(failing.ops.size(), fail_at);
  }
}

TEST(GptWrite, RefusesTablesThatOverlapThemselves) {
  Layout l{.parts = {}};
  MemDisk disk(l.sectors * l.sector);
  build(disk, l);
  Result<Table> t = Read(disk, l.sector, disk.size());
  ASSERT_TRUE(t) << t.error().text();
  Table small = *t;
  small.DiskSectors = 66;  // the backup array would overlap the primary one
  EXPECT_EQ(small.Write(disk).text(), "the partition table does not fit on a 33792-byte disk");
  Table low = *t;
  low.EntriesLBA = 1;  // over the primary header
  EXPECT_EQ(low.Write(disk).text(), "the partition table does not fit on a 512000000-byte disk");
  Table fits = *t;
  fits.DiskSectors = 67;
  EXPECT_FALSE(fits.Write(disk));
}

TEST(GptWrite, ProtectiveMBR) {
  struct Case {
    const char* what;
    int64_t sector;
    int64_t disk_sectors;
    std::function<void(Bytes&)> edit;
    std::optional<uint32_t> want;  // none: the first sector stays as it was
  };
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
    Layout l{.sector = c.sector, .sectors = 500'000};
    MemDisk disk(c.disk_sectors * c.sector);
    build(disk, l);
    if (c.edit) {
      Bytes mbr = disk.Bytes(0, 512);
      c.edit(mbr);
      ASSERT_FALSE(disk.WriteAt(mbr, 0));
    }
    const Bytes before = disk.Bytes(0, static_cast<size_t>(c.sector));
    Result<Table> t = Read(disk, c.sector, disk.size());
    ASSERT_TRUE(t) << t.error().text();
    ASSERT_FALSE(t->Fit(disk.size()));
    ASSERT_FALSE(t->Write(disk));
    Bytes after = disk.Bytes(0, static_cast<size_t>(c.sector));
    if (c.want) {
      EXPECT_EQ(le::Load<uint32_t>(after, 458), *c.want);
      le::Store<uint32_t>(after, 458, le::Load<uint32_t>(before, 458));
    }
    EXPECT_EQ(after, before);
  }
}

#ifndef _WIN32

TEST_F(GptSgdisk, NewIDsShowInItsListing) {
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
  EXPECT_EQ(field(listing, "Disk identifier (GUID)"), GuidText(diskID(t)));
  EXPECT_NE(diskID(t), old_disk);
  for (int n = 1; n <= 2; n++) {
    SCOPED_TRACE(n);
    const Listed& was = before[n - 1];
    const Listed now = listed(image_, n);
    EXPECT_EQ(now.id, GuidText(t.Entries[n - 1].ID));
    EXPECT_NE(now.id, was.id);
    EXPECT_EQ(now.type, was.type);
    EXPECT_EQ(now.name, was.name);
    EXPECT_EQ(now.first, was.first);
    EXPECT_EQ(now.last, was.last);
  }
}

#endif

}  // namespace
}  // namespace bm::gpt
