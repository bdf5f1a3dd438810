#include "winsys/smbios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace bm::winsys {
namespace {

std::string bytes(std::initializer_list<int> b) { return std::string(b.begin(), b.end()); }

// One structure: type, formatted length, handle, the rest of the formatted
// area, and its string set (each string ended by a zero, the set by another).
std::string structure(uint8_t type, uint16_t handle, const std::string& rest,
                      std::initializer_list<std::string> strings) {
  std::string s = bytes({type, static_cast<int>(4 + rest.size()), handle & 0xFF, handle >> 8});
  s += rest;
  for (const auto& str : strings) s += str + '\0';
  if (strings.size() == 0) s += '\0';
  return s + '\0';
}

// What Windows hands out for 'RSMB': calling method, version 3.4, DMI
// revision, table length, then the table.
std::string rsmb(const std::string& table) {
  uint32_t n = static_cast<uint32_t>(table.size());
  return bytes({0, 3, 4, 0, int(n & 0xFF), int(n >> 8 & 0xFF), int(n >> 16 & 0xFF), int(n >> 24)}) +
         table;
}

const std::string kUUID = bytes({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A,
                                 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});

std::string bios() {
  // Vendor, version, start segment, release date, ROM size, characteristics...
  return structure(0, 0x0000,
                   bytes({1,    2,    0x00, 0xE0, 3,    0xFF, 0x80, 0x98, 0x8B, 0x3F, 0x01,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x0D, 0x0F, 0x01, 0x24, 0xFF, 0xFF}),
                   {"LENOVO", "N32ET86W (1.62 )", "08/29/2023"});
}

// A System Information structure of SMBIOS 2.4 and later: 27 bytes.
std::string sysinfo(const std::string& uuid, std::initializer_list<std::string> strings) {
  std::string rest = bytes({1, 2, 3, 4}) + uuid + bytes({6, 5, 6});
  return structure(1, 0x0001, rest, strings);
}

std::string lenovo(const std::string& uuid = kUUID) {
  return sysinfo(
      uuid, {"LENOVO", "20XW0026GE", "ThinkPad X1 Carbon Gen 9", "  PF2ABCDE \t",
             "LENOVO_MT_20XW_BU_Think_FM_ThinkPad X1 Carbon Gen 9", "ThinkPad X1 Carbon Gen 9"});
}

std::string baseboard() {
  return structure(
      2, 0x0002, bytes({1, 2, 3, 4, 5, 0x09, 6, 0x03, 0x00, 0x0A, 0x00}),
      {"LENOVO", "20XW0026GE", "SDK0J40697 WIN", "L1HF16Y00DW", "Not Available", "Not Available"});
}

std::string endOfTable() { return structure(127, 0xFEFF, "", {}); }

const SysInfo kLenovo{"03020100-0504-0706-0809-0A0B0C0D0E0F", "PF2ABCDE", "LENOVO", "20XW0026GE"};

// Parses a copy in a buffer of exactly its size, so that the sanitizers see
// any read past the end.
SysInfo parseExact(const std::string& raw) {
  auto buf = std::make_unique<char[]>(raw.size());
  std::copy(raw.begin(), raw.end(), buf.get());
  return ParseSMBIOS(std::string_view(buf.get(), raw.size()));
}

TEST(SMBIOSParse, FindsSystemInformationInARealisticTable) {
  SysInfo got = parseExact(rsmb(bios() + lenovo() + baseboard() + endOfTable()));
  EXPECT_EQ(got, kLenovo);
  EXPECT_EQ(got.Hardware(), "LENOVO 20XW0026GE");
}

TEST(SMBIOSParse, UnsetUUIDLeavesTheOtherFields) {
  for (int fill : {0x00, 0xFF}) {
    SysInfo got = parseExact(rsmb(bios() + lenovo(std::string(16, char(fill))) + endOfTable()));
    SysInfo want = kLenovo;
    want.UUID = "";
    EXPECT_EQ(got, want) << fill;
  }
  // One byte set is enough for a UUID.
  std::string uuid(16, '\0');
  uuid[15] = 1;
  EXPECT_EQ(parseExact(rsmb(lenovo(uuid))).UUID, "00000000-0000-0000-0000-000000000001");
}

TEST(SMBIOSParse, SkipsTheOldShortSystemInformation) {
  // SMBIOS 2.0's form ends after the serial number: 8 bytes, no UUID.
  std::string old = structure(1, 0x0001, bytes({1, 2, 3, 4}), {"OLDCO", "Old One", "1.0", "S1"});
  EXPECT_EQ(parseExact(rsmb(bios() + old + endOfTable())), SysInfo{});
  EXPECT_EQ(parseExact(rsmb(old + lenovo() + endOfTable())), kLenovo);
}

TEST(SMBIOSParse, OnlyTheFirstSystemInformationCounts) {
  std::string other = sysinfo(std::string(16, '\x11'), {"Other", "Thing", "", "X"});
  EXPECT_EQ(parseExact(rsmb(lenovo() + other)), kLenovo);
}

TEST(SMBIOSParse, TableLengthBoundsTheWalk) {
  std::string table = bios() + lenovo() + endOfTable();
  std::string raw = rsmb(bios());  // the header covers only the first structure
  EXPECT_EQ(parseExact(raw + lenovo() + endOfTable()), SysInfo{});
  // Bytes after the stated table do not count, and a header claiming more
  // than there is stops at the buffer's end.
  EXPECT_EQ(parseExact(rsmb(table) + "garbage"), kLenovo);
  std::string longer = rsmb(table);
  longer[7] = '\x7F';
  EXPECT_EQ(parseExact(longer), kLenovo);
}

TEST(SMBIOSParse, EveryTruncationIsSafe) {
  std::string table = bios() + lenovo() + baseboard() + endOfTable();
  size_t systemStart = bios().size();
  size_t systemEnd = systemStart + lenovo().size();
  for (size_t n = 0; n <= table.size(); n++) {
    // Cut both the bytes and the stated length.
    std::string raw = rsmb(table.substr(0, n));
    SysInfo got = parseExact(raw);
    if (n < systemStart + 27) {
      EXPECT_EQ(got, SysInfo{}) << n;
    } else if (n >= systemEnd) {
      EXPECT_EQ(got, kLenovo) << n;
    } else {
      EXPECT_EQ(got.UUID, kLenovo.UUID) << n;  // the strings may be cut
    }
    // Cut the bytes only; the header still claims the whole table.
    EXPECT_EQ(parseExact(rsmb(table).substr(0, 8 + n)), got) << n;
  }
  for (size_t n = 0; n < 8; n++) EXPECT_EQ(parseExact(rsmb(table).substr(0, n)), SysInfo{}) << n;
}

TEST(SMBIOSParse, MalformedLengthStopsTheWalk) {
  for (int length : {0, 1, 3}) {
    std::string bad = bytes({0x88, length, 0, 0, 0, 0});
    EXPECT_EQ(parseExact(rsmb(bad + lenovo())), SysInfo{}) << length;
  }
  std::string tooLong = bios() + bytes({1, 200, 1, 0}) + std::string(40, '\x01');
  EXPECT_EQ(parseExact(rsmb(tooLong)), SysInfo{});
}

TEST(SMBIOSParse, StringsWithoutTerminatorsRunToTheTableEnd) {
  std::string s = lenovo();
  s.resize(s.size() - 2);  // drop both closing zeros
  SysInfo got = parseExact(rsmb(bios() + s));
  EXPECT_EQ(got, kLenovo);

  // A structure whose formatted area ends the table has no strings.
  std::string bare = sysinfo(kUUID, {});
  bare.resize(27);
  EXPECT_EQ(parseExact(rsmb(bare)), (SysInfo{kLenovo.UUID, "", "", ""}));

  // String numbers past the set give empty fields.
  std::string few = sysinfo(kUUID, {"ACME"});
  EXPECT_EQ(parseExact(rsmb(few)), (SysInfo{kLenovo.UUID, "", "ACME", ""}));
}

TEST(SMBIOSString, PicksNumberedStrings) {
  const std::string set(
      "  LENOVO\0"
      "20XW\0"
      "\0"
      "\tPF2ABCDE  \0",
      27);
  struct Case {
    std::string set;
    uint8_t number;
    std::string want;
  };
  const Case cases[] = {
      {set, 0, ""},
      {set, 1, "LENOVO"},
      {set, 2, "20XW"},
      {set, 3, ""},
      {set, 4, "PF2ABCDE"},
      {set, 5, ""},
      {set, 6, ""},
      {set, 255, ""},
      {"", 1, ""},
      {std::string(1, '\0'), 1, ""},
      {"no end", 1, "no end"},
      {"no end", 2, ""},
      {std::string("a\0b", 3), 2, "b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(smbiosString(c.set, c.number), c.want) << int(c.number) << " of " << c.set;
}

}  // namespace
}  // namespace bm::winsys
