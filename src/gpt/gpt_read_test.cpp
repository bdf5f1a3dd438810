// Reading a table: the GUIDs in on-disk order, the tables refused and accepted,
// read errors, names, and what sgdisk made.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "gpt/gpt.h"
#include "gpt/gpt_fixtures.h"

namespace bm::gpt {
namespace {

using namespace fixtures;

TEST(GptGUID, TextToOnDiskOrder) {
  EXPECT_EQ(kEFISystem, (Guid{0x28, 0x73, 0x2a, 0xc1, 0x1f, 0xf8, 0xd2, 0x11, 0xba, 0x4b, 0x00,
                              0xa0, 0xc9, 0x3e, 0xc9, 0x3b}));
  EXPECT_EQ(kBasicData, (Guid{0xa2, 0xa0, 0xd0, 0xeb, 0xe5, 0xb9, 0x33, 0x44, 0x87, 0xc0, 0x68,
                              0xb6, 0xb7, 0x26, 0x99, 0xc7}));
  EXPECT_EQ(MustGuid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"), kEFISystem);
}

TEST(GptRead, RejectsBadTables) {
  struct Case {
    const char* what;
    Layout layout;
    std::function<void(MemDisk&)> damage;
    std::string want;
  };
  auto flip = [](int64_t at) {
    return [at](MemDisk& d) {
      Bytes b = d.Bytes(at, 1);
      b[0] ^= 0x01;
      ASSERT_FALSE(d.WriteAt(b, at));
    };
  };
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
              le::Store<uint32_t>(h, 80, 1024);
              le::Store<uint32_t>(h, 84, 0xFFFFFF80);
            }},
       {},
       "bad GPT entry array"},
      // Their product passes 2^63: the counts are judged before it is taken.
      {"as many entries as 32 bits hold, each as large",
       {.patch =
            [](std::span<uint8_t> h) {
              le::Store<uint32_t>(h, 80, 0xFFFFFFFF);
              le::Store<uint32_t>(h, 84, 0xFFFFFFFF);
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
  EXPECT_EQ(Read(disk, 0, disk.size()).error().text(), "bad sector size 0");
}

TEST(GptRead, PassesReadErrors) {
  MemDisk disk(kMillion * 512);
  build(disk, {});
  for (size_t fail_at : {1, 2}) {
    Recorder r(disk);
    r.fail_at = fail_at;
    Error err = Read(r, 512, disk.size()).error();
    EXPECT_TRUE(err.Is(r.failure)) << err.text();
    EXPECT_EQ(err.text(), fail_at == 1 ? "reading the partition table: the device is not ready"
                                       : "the device is not ready");
  }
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
    MemDisk disk(l.sectors * l.sector + 1000);  // not a whole number of sectors
    build(disk, l);
    Result<Table> t = Read(disk, l.sector, disk.size());
    ASSERT_TRUE(t) << t.error().text();
    const int64_t es = entrySectorsOf(l);
    EXPECT_EQ(t->SectorSize, l.sector);
    EXPECT_EQ(t->DiskSectors, l.sectors + 1000 / l.sector);
    EXPECT_EQ(t->header, disk.Bytes(l.sector, l.header_size));
    EXPECT_EQ(t->EntriesLBA, l.entries_lba);
    EXPECT_EQ(t->NumEntries, l.entries);
    EXPECT_EQ(t->EntrySize, l.entry_size);
    EXPECT_EQ(t->entriesBytes, int64_t{l.entries} * l.entry_size);
    EXPECT_EQ(t->FirstUsable, l.entries_lba + es);
    EXPECT_EQ(t->LastUsable, static_cast<uint64_t>(l.sectors - es - 2));
    ASSERT_EQ(t->Entries.size(), l.entries);
    const Bytes array = entryArrayOf(l);
    for (size_t i = 0; i < l.entries; i++) {
      const Entry& e = t->Entries[i];
      EXPECT_EQ(e.raw,
                Bytes(array.begin() + i * l.entry_size, array.begin() + (i + 1) * l.entry_size))
          << i;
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
  for (const Case& c : cases) l.parts.push_back({kBasicData, {}, 34, 34, 0, c.units});
  MemDisk disk(l.sectors * l.sector);
  build(disk, l);
  Result<Table> t = Read(disk, l.sector, disk.size());
  ASSERT_TRUE(t) << t.error().text();
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(t->Entries[i].Name, cases[i].want) << i;
}

#ifndef _WIN32

TEST_F(GptSgdisk, ReadsItsTable) {
  Table t = read(kImageSize);
  ASSERT_EQ(t.Entries.size(), 128u);
  EXPECT_EQ(t.EntrySize, 128u);
  const std::string listing = run(fmt::format("sgdisk -p '{}'", image_.string()));
  EXPECT_EQ(field(listing, "Disk identifier (GUID)"), GuidText(diskID(t)));
  EXPECT_NE(listing.find(fmt::format("First usable sector is {}, last usable sector is {}",
                                     t.FirstUsable, t.LastUsable)),
            std::string::npos)
      << listing;
  const std::string types[] = {GuidText(kEFISystem), GuidText(kBasicData)};
  for (int n = 1; n <= 2; n++) {
    SCOPED_TRACE(n);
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

#else

TEST(GptSgdisk, NeedsTheLinuxTool) { GTEST_SKIP() << "sgdisk is a Linux tool"; }

#endif

}  // namespace
}  // namespace bm::gpt
