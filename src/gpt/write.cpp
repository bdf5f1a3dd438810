/*
 * Resizes a partition table to a disk, gives it fresh identifiers and writes it out. Fit and
 * NewIDs change only the table in memory; Write then puts two copies on the disk, working from the
 * sector count that Fit stores, so a table meant for a disk of another size goes through Fit
 * first. Fit and Write share one room check, and both copies carry the same entry array and its
 * checksum.
 */
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/crypto.h"
#include "base/endian.h"
#include "base/text.h"
#include "gpt/gpt.h"
#include "gpt/layout.h"

namespace bm::gpt {

namespace {

constexpr size_t kMBRSize = 512;
constexpr size_t kFirstRecordTypeAt = 450;
constexpr size_t kFirstRecordSectorsAt = 458;
constexpr uint8_t kProtectiveType = 0xEE;

// Both copies must fit on a disk of that many sectors without overlapping:
// the primary array after the protective MBR and the primary header, the
// backup array after the primary array, the backup header last.
Error checkRoom(const Table& t, int64_t sectors, int64_t disk_size) {
  const int64_t backup_entries = sectors - entrySectors(t) - 1;
  // Last sector where the primary array may start. With 2048 sectors and a 32-sector array, the
  // backup array starts at 2015 and this is 1983. The sign is tested before the cast, which would
  // turn a negative value into a huge one.
  const int64_t primary_end = backup_entries - entrySectors(t);
  if (t.EntriesLBA < 2 || primary_end < 0 || t.EntriesLBA > static_cast<uint64_t>(primary_end))
    return Errorf("the partition table does not fit on a {}-byte disk", disk_size);
  return {};
}

std::vector<uint8_t> entryArray(const Table& t) {
  std::vector<uint8_t> array(static_cast<size_t>(t.entriesBytes));
  // Slots past the last entry stay zero.
  const size_t slots = std::min<size_t>(t.Entries.size(), t.NumEntries);
  for (size_t i = 0; i < slots; i++) {
    const Entry& e = t.Entries[i];
    std::span<uint8_t> slot = std::span(array).subspan(i * t.EntrySize, t.EntrySize);
    // The raw bytes go in first and the fields over them, so whatever no field covers, the name
    // included, keeps its raw content.
    std::copy_n(e.raw.begin(), std::min(e.raw.size(), slot.size()), slot.begin());
    std::copy(e.Type.begin(), e.Type.end(), slot.begin() + kTypeAt);
    std::copy(e.ID.begin(), e.ID.end(), slot.begin() + kIDAt);
    le::Store(slot, kFirstAt, e.First);
    le::Store(slot, kLastAt, e.Last);
    le::Store(slot, kAttributesAt, e.Attributes);
  }
  return array;
}

// One whole sector: the header as read with this copy's places and checksums.
std::vector<uint8_t> headerSector(const Table& t, uint64_t my_lba, uint64_t alternate_lba,
                                  uint64_t entries_lba, uint32_t entries_crc) {
  std::vector<uint8_t> sector(static_cast<size_t>(t.SectorSize));
  // The header must be no longer than a sector; the rest of the sector stays zero.
  std::copy(t.header.begin(), t.header.end(), sector.begin());
  std::span<uint8_t> header = std::span(sector).first(t.header.size());
  le::Store(header, kMyLBAAt, my_lba);
  le::Store(header, kAlternateLBAAt, alternate_lba);
  le::Store(header, kLastUsableAt, t.LastUsable);
  le::Store(header, kEntriesLBAAt, entries_lba);
  le::Store(header, kEntriesCRCAt, entries_crc);
  // Last, because the checksum covers the fields stored above.
  le::Store(header, kHeaderCRCAt, headerCRC(header));
  return sector;
}

// A protective MBR's one record must cover the disk, as far as 32 bits reach.
Error updateMBR(const Table& t, io::ReadWriterAt& disk) {
  std::array<uint8_t, kMBRSize> mbr;
  if (Error err = disk.ReadAt(mbr, 0)) return err;
  // Without the boot signature or the protective type, the sector is left as it is.
  if (mbr[510] != 0x55 || mbr[511] != 0xAA || mbr[kFirstRecordTypeAt] != kProtectiveType) return {};
  // Sector 0 holds the MBR itself and is not counted.
  const int64_t sectors = std::min<int64_t>(t.DiskSectors - 1, UINT32_MAX);
  le::Store(std::span(mbr), kFirstRecordSectorsAt, static_cast<uint32_t>(sectors));
  return disk.WriteAt(mbr, 0);
}

}  // namespace

Error Table::Fit(int64_t disk_size) {
  const int64_t sectors = disk_size / SectorSize;
  // On 2048 sectors with a 32-sector array this is 2014, just before the backup array at 2015.
  const int64_t last_usable = sectors - entrySectors(*this) - 2;
  const Entry* end = nullptr;
  for (const Entry& e : Entries)
    if (e.Used() && (end == nullptr || e.Last > end->Last)) end = &e;
  if (end != nullptr && (last_usable < 0 || end->Last > static_cast<uint64_t>(last_usable)))
    return Errorf("partition {} ends past the end of a {}-byte disk", Quote(end->Name), disk_size);
  if (Error err = checkRoom(*this, sectors, disk_size)) return err;
  // Reached only after both checks, so a failed Fit leaves the table unchanged.
  DiskSectors = sectors;
  LastUsable = static_cast<uint64_t>(last_usable);
  return {};
}

Error Table::NewIDs() {
  auto disk_id = RandomGuid();
  if (!disk_id) return disk_id.error();
  // The disk's identifier lives in the raw header bytes, which headerSector copies into both
  // copies.
  std::copy(disk_id->begin(), disk_id->end(), header.begin() + kDiskGUIDAt);
  for (Entry& e : Entries) {
    if (!e.Used()) continue;
    auto id = RandomGuid();
    if (!id) return id.error();
    e.ID = *id;
  }
  return {};
}

Error Table::Write(io::ReadWriterAt& disk) const {
  if (Error err = checkRoom(*this, DiskSectors, DiskSectors * SectorSize)) return err;
  const std::vector<uint8_t> array = entryArray(*this);
  const uint32_t crc = crypto::Crc32(array);
  const int64_t last = DiskSectors - 1;
  const int64_t backup_entries = last - entrySectors(*this);

  // The backup goes first, so a failure here leaves the primary copy on the disk untouched. Each
  // array precedes the header that holds its checksum.
  if (Error err = disk.WriteAt(array, backup_entries * SectorSize)) return err;
  if (Error err =
          disk.WriteAt(headerSector(*this, last, 1, backup_entries, crc), last * SectorSize))
    return err;
  if (Error err = disk.WriteAt(array, static_cast<int64_t>(EntriesLBA) * SectorSize)) return err;
  if (Error err = disk.WriteAt(headerSector(*this, 1, last, EntriesLBA, crc), SectorSize))
    return err;
  return updateMBR(*this, disk);
}

}  // namespace bm::gpt
