#include "gpt/gpt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "base/endian.h"
#include "base/utf16.h"
#include "gpt/layout.h"

namespace bm::gpt {

namespace {

// Only trailing zero units are dropped, so a zero inside the name stays. n counts 16-bit units,
// hence 2 * n bytes; a field of zeros gives an empty name.
std::string decodeName(std::span<const uint8_t> units) {
  size_t n = kNameUnits;
  while (n > 0 && units[2 * n - 2] == 0 && units[2 * n - 1] == 0) n--;
  return FromUTF16LE(std::string_view(reinterpret_cast<const char*>(units.data()), 2 * n));
}

// raw must be long enough for every field; Read rejects smaller entry sizes before it calls this.
Entry decodeEntry(std::span<const uint8_t> raw) {
  Entry e;
  std::copy_n(raw.begin() + kTypeAt, e.Type.size(), e.Type.begin());
  std::copy_n(raw.begin() + kIDAt, e.ID.size(), e.ID.begin());
  e.First = le::Load<uint64_t>(raw, kFirstAt);
  e.Last = le::Load<uint64_t>(raw, kLastAt);
  e.Attributes = le::Load<uint64_t>(raw, kAttributesAt);
  e.Name = decodeName(raw.subspan(kNameAt, 2 * kNameUnits));
  e.raw.assign(raw.begin(), raw.end());
  return e;
}

// The entry array's byte offset, or -1 when the header places an array that
// cannot be on the disk at all: larger than the disk, or at an offset beyond
// any disk. This bounds what Read allocates by the disk's size.
int64_t entriesOffset(const Table& t, int64_t disk_size) {
  if (t.entriesBytes > disk_size) return -1;
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - t.entriesBytes);
  // Dividing the limit avoids a product that could overflow. With 512-byte sectors and a
  // 16384-byte array the highest LBA that passes is 2^54 - 33.
  if (t.EntriesLBA > limit / static_cast<uint64_t>(t.SectorSize)) return -1;
  return static_cast<int64_t>(t.EntriesLBA) * t.SectorSize;
}

}  // namespace

bool Entry::Used() const {
  return std::any_of(Type.begin(), Type.end(), [](uint8_t b) { return b != 0; });
}

// The checksum of the header with its own four bytes taken as zero. Three chained pieces give it
// without a copy of the header, which must reach past that field.
uint32_t headerCRC(std::span<const uint8_t> header) {
  static constexpr std::array<uint8_t, 4> zero{};
  uint32_t crc = crypto::Crc32(header.first(kHeaderCRCAt));
  crc = crypto::Crc32(zero, crc);
  return crypto::Crc32(header.subspan(kHeaderCRCAt + zero.size()), crc);
}

Result<Table> Read(io::ReaderAt& disk, int64_t sector_size, int64_t disk_size) {
  if (sector_size <= 0) return Errorf("bad sector size {}", sector_size);
  std::vector<uint8_t> sector(static_cast<size_t>(sector_size));
  if (Error err = disk.ReadAt(sector, sector_size))
    return Wrapf(err, "reading the partition table: {}", err);
  if (sector.size() < 8 || std::memcmp(sector.data(), "EFI PART", 8) != 0)
    return Error::New("no GPT partition table at the start of the disk");
  const uint32_t header_size = le::Load<uint32_t>(sector, kHeaderSizeAt);
  if (header_size < kMinHeaderSize || header_size > sector.size())
    return Error::New("bad GPT header size");
  std::span<const uint8_t> header = std::span(sector).first(header_size);
  if (headerCRC(header) != le::Load<uint32_t>(header, kHeaderCRCAt))
    return Error::New("GPT header checksum mismatch");

  Table t;
  t.SectorSize = sector_size;
  t.DiskSectors = disk_size / sector_size;
  t.header.assign(header.begin(), header.end());
  t.FirstUsable = le::Load<uint64_t>(header, kFirstUsableAt);
  t.LastUsable = le::Load<uint64_t>(header, kLastUsableAt);
  t.EntriesLBA = le::Load<uint64_t>(header, kEntriesLBAAt);
  t.NumEntries = le::Load<uint32_t>(header, kNumEntriesAt);
  t.EntrySize = le::Load<uint32_t>(header, kEntrySizeAt);
  if (t.EntrySize < kMinEntrySize || t.NumEntries == 0 || t.NumEntries > kMaxEntries)
    return Error::New("bad GPT entry array");
  // Within 64 bits now that the count is bounded.
  t.entriesBytes = int64_t{t.NumEntries} * t.EntrySize;
  const int64_t offset = entriesOffset(t, disk_size);
  if (offset < 0) return Error::New("bad GPT entry array");

  std::vector<uint8_t> array(static_cast<size_t>(t.entriesBytes));
  if (Error err = disk.ReadAt(array, offset)) return err;
  if (crypto::Crc32(array) != le::Load<uint32_t>(header, kEntriesCRCAt))
    return Error::New("GPT partition entries checksum mismatch");
  t.Entries.reserve(t.NumEntries);
  for (uint32_t i = 0; i < t.NumEntries; i++)
    t.Entries.push_back(
        decodeEntry(std::span(array).subspan(size_t{i} * t.EntrySize, t.EntrySize)));
  return t;
}

}  // namespace bm::gpt
