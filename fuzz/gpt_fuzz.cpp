// Reading a partition table from arbitrary disk bytes, then moving it to a
// larger disk with new identities: no hostile table may crash or make a giant
// allocation, and whatever was read and adapted must read back the same.
//
// Input: one byte of settings (bit 0: 4096-byte sectors, else 512; bit 1: the
// disk size is stated; bits 2-7: the disk grows by 2^n bytes, n at most 45),
// two bytes of stated size in sectors (little-endian), then the disk's first
// bytes. The disk reads as zeros past them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "gpt/gpt.h"
#include "testing/mem_disk.h"

namespace {

// Keeps the entry arrays that a stated size allows within the memory limit.
constexpr int64_t kLargestStated = int64_t{8} << 20;

// The same entries, names and other bytes; raw keeps the identities as read.
bool sameEntries(const bm::gpt::Table& a, const bm::gpt::Table& b) {
  if (a.Entries.size() != b.Entries.size()) return false;
  for (size_t i = 0; i < a.Entries.size(); i++) {
    const bm::gpt::Entry& x = a.Entries[i];
    const bm::gpt::Entry& y = b.Entries[i];
    if (x.Type != y.Type || x.ID != y.ID || x.First != y.First || x.Last != y.Last ||
        x.Attributes != y.Attributes || x.Name != y.Name || x.raw.size() != y.raw.size() ||
        !std::equal(x.raw.begin() + 56, x.raw.end(), y.raw.begin() + 56))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t settings = data[0];
  const int64_t sector = settings & 1 ? 4096 : 512;
  const int64_t stated = int64_t{data[1]} | int64_t{data[2]} << 8;
  std::span<const uint8_t> contents(data + 3, size - 3);
  const int64_t disk_size = settings & 2 ? std::min(stated * sector, kLargestStated)
                                         : static_cast<int64_t>(contents.size());
  const int64_t grown = disk_size + (int64_t{1} << std::min(settings >> 2, 45));

  bm::testing::MemDisk disk(grown, contents);
  bm::Result<bm::gpt::Table> t = bm::gpt::Read(disk, sector, disk_size);
  if (!t) return 0;
  // A table may name partitions past its own disk's end; such a table cannot move.
  if (t->Fit(grown)) return 0;
  if (t->NewIDs()) std::abort();
  if (t->Write(disk)) std::abort();

  bm::Result<bm::gpt::Table> again = bm::gpt::Read(disk, sector, grown);
  if (!again) std::abort();
  if (again->LastUsable != t->LastUsable || again->DiskSectors != t->DiskSectors ||
      again->header.size() != t->header.size() || !sameEntries(*again, *t))
    std::abort();
  return 0;
}
