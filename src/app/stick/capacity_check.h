#pragma once
// Whether a stick keeps what is written to it across the whole size it
// reports. Sticks sold with a size their flash does not have are common: they
// wrap (a write past the real flash lands over the start) or lose what goes
// past it, and every test of their first stretches passes. The check writes
// marked stretches spread over the whole stick and reads them back from the
// device; the stick test and the stick writer both run it on a wiped stick.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "winsys/raw_disk.h"

namespace bm::app {

// A whole disk moved one request at a time, past the system's cache, from
// memory aligned to 4096 bytes, at offsets and of lengths in whole sectors.
class SectorDisk {
 public:
  virtual ~SectorDisk() = default;
  // Moves buf to (write) or from the disk at offset; the bytes moved, fewer
  // only where the disk ends.
  virtual Result<size_t> Transfer(bool write, std::span<uint8_t> buf, int64_t offset) = 0;
  // Has the device write its buffers through.
  virtual Error Flush() = 0;
};

// \\.\PhysicalDrive<number> as access says, for exact transfers
// (winsys::ExactDisk); the Linux build opens the simulated PC's disk.
Result<std::unique_ptr<SectorDisk>> openSectorDisk(int number, winsys::DiskAccess access);

// The disk that diskpart has just wiped, for reading and writing with no one
// sharing it: Windows lets go of its old volumes a moment after diskpart
// ends, so up to 10 attempts a second apart on clock; the last error.
Result<std::unique_ptr<SectorDisk>> openWipedDisk(const Context& ctx, int number,
                                                  Clock& clock = SystemClock());

struct Capacity {
  int stretches = 0;  // written and read back
  bool sound = true;  // every one came back as written
  // When not sound, about how many bytes the stick really keeps: where the
  // first one was lost, or how far apart two that landed on one another lie,
  // whichever is less.
  int64_t holds = 0;
};

// Writes a pattern that holds its own offset and a mark of this check to at
// least 64 stretches spread over the disk of size bytes and to its last MiB,
// flushes, and reads them all back. Everything it wrote stays: the disk is
// one about to be laid out afresh, and its writes never look like a partition
// table (an MBR's signature or a GPT header). An error when the disk refuses
// a transfer.
Result<Capacity> checkCapacity(const Context& ctx, SectorDisk& disk, int64_t size, int64_t sector);

// "this stick holds only about 8.0 GB, not the 64.0 GB it reports: do not use
// it" for a check that was not sound.
std::string capacityLie(const Capacity& c, int64_t size);

}  // namespace bm::app
