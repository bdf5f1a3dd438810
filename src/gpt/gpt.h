#pragma once
// GUID partition tables on anything read and written at byte offsets (a
// physical disk, a virtual disk being built): read the primary copy, move the
// backup copy to a new end of the disk, give the disk and its partitions new
// identities, and write both copies back. Partitions are never added, removed
// or resized, and the backup copy is never read.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/guid.h"
#include "base/io.h"
#include "base/result.h"

namespace bm::gpt {

struct Entry {
  Guid Type{};  // all zero: the entry is unused
  Guid ID{};
  uint64_t First = 0, Last = 0;  // LBAs, Last inclusive
  uint64_t Attributes = 0;
  std::string Name;          // UTF-8
  std::vector<uint8_t> raw;  // the whole entry as read; Write keeps its other bytes

  bool Used() const;
};

struct Table {
  int64_t SectorSize = 0;
  int64_t DiskSectors = 0;      // the size of the disk that Write writes to
  std::vector<uint8_t> header;  // the primary header as read (header size bytes)
  uint64_t EntriesLBA = 0;
  uint32_t NumEntries = 0, EntrySize = 0;
  uint64_t FirstUsable = 0, LastUsable = 0;
  std::vector<Entry> Entries;  // every entry in array order, used or not
  int64_t entriesBytes = 0;    // NumEntries × EntrySize

  // Adapts the table to a disk of disk_size bytes: the backup copy moves to
  // its end and LastUsable follows. Fails when a used partition would end past
  // it; a failed Fit must not be followed by Write.
  Error Fit(int64_t disk_size);
  // New random identities for the disk and every used entry.
  Error NewIDs();
  // Writes the backup copy, then the primary copy, then the protective MBR's
  // size; read and write errors pass unchanged. Refuses a table whose copies
  // would overlap each other, the MBR or the primary header on this disk.
  Error Write(io::ReadWriterAt& disk) const;
};

// The table whose primary copy is on disk, trusted once both checksums match.
// The entry array must lie on a disk of disk_size bytes.
Result<Table> Read(io::ReaderAt& disk, int64_t sector_size, int64_t disk_size);

// Partition types.
inline constexpr Guid kEFISystem = MustGuid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
// Microsoft basic data partition, where Windows lives.
inline constexpr Guid kBasicData = MustGuid("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7");

}  // namespace bm::gpt
