#pragma once
// The device under both ways of using a whole disk (raw_disk.h), as this
// build opens it. Only the raw disk's own files include this.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "winsys/file.h"
#include "winsys/raw_disk.h"

namespace bm::winsys {

// How the device's transfers go.
enum class DiskWay {
  // For RawDisk: read and write, others may too, and what is written reaches
  // the disk itself (uncached and written through on Windows; the simulated
  // PC's data file through the host's cache).
  kGathered,
  // For ExactDisk: as access says, past the system's cache, without writing
  // through, so that a flush at the end is part of what is measured (the
  // simulated PC's data file with O_DIRECT where its file system takes it).
  kExact,
};

// The open device: its file, its path, size and sector size, and whether its
// transfers need aligned memory.
struct DiskDevice {
  File file;
  std::string path;
  int64_t size = 0;
  int64_t sector = 512;
  bool aligned_memory = true;
  // The bytes the device really keeps when fewer than size, where the exact
  // transfers wrap: the simulated PC's sticks that lie about their size.
  // 0: all of them.
  int64_t holds = 0;
};

// \\.\PhysicalDrive<number>; "open \\.\PhysicalDrive<n>: ..." when it cannot
// be opened.
Result<DiskDevice> OpenDiskDevice(int number, DiskAccess access, DiskWay way);

}  // namespace bm::winsys
