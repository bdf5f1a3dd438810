#pragma once
// Which volumes of the system disk the capture reads from a snapshot, and
// what a snapshot that lacked room says about them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "windisk/windisk.h"

namespace bm::marrowby {

// Whether the capture reads volume v, which lies in `extents` pieces, from a
// snapshot rather than from the raw disk. Only the NTFS volumes that change
// while Windows runs take one: those with a drive letter or a mount folder
// (the Windows volume, data volumes). Hidden ones (recovery, system
// reserved, like the EFI system partition) are read from the disk as they
// lie, as nothing writes them meanwhile; a snapshot of one, which has little
// free room, would fail the whole set.
bool Snapshotted(const windisk::Volume& v, size_t extents);

// The name people know a volume by: its drive letter's root when it has one,
// else its first mount folder, else its GUID path.
std::string VolumeName(const windisk::Volume& v);

// The least free room a volume's shadow copy storage takes.
inline constexpr int64_t kSnapshotRoom = int64_t{320} << 20;

// A snapshotted volume and its free bytes (-1 when unknown).
struct VolumeRoom {
  std::string Name;
  int64_t Free = -1;
};

// The error of a snapshot step that ended with status: "<what> (0x...)",
// and when the status may mean a want of room, which of the volumes lack it.
Error SnapshotError(std::string_view what, uint32_t status, const std::vector<VolumeRoom>& volumes);

}  // namespace bm::marrowby
