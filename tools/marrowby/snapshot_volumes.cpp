#include "marrowby/snapshot_volumes.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace bm::marrowby {

namespace {

// The snapshot service's codes (HRESULTs) for a want of room: its own, and
// the two that Microsoft says a full volume can also give.
constexpr uint32_t kInsufficientStorage = 0x8004231F;
constexpr uint32_t kProviderVeto = 0x80042306;
constexpr uint32_t kObjectNotFound = 0x80042308;

bool driveRoot(std::string_view path) {
  return path.size() == 3 && path[1] == ':' && path[2] == '\\';
}

std::string roomText(const VolumeRoom& v) {
  if (v.Free < 0) return v.Name;
  return fmt::format("{} ({} MB free)", v.Name, v.Free >> 20);
}

std::string joined(const std::vector<VolumeRoom>& volumes) {
  std::string out;
  for (const VolumeRoom& v : volumes) out += (out.empty() ? "" : ", ") + roomText(v);
  return out;
}

}  // namespace

bool Snapshotted(const windisk::Volume& v, size_t extents) {
  return EqualFold(v.FileSystem, "NTFS") && extents == 1 && !v.Paths.empty();
}

std::string VolumeName(const windisk::Volume& v) {
  auto root = std::ranges::find_if(v.Paths, driveRoot);
  if (root != v.Paths.end()) return *root;
  return v.Paths.empty() ? v.GUIDPath : v.Paths.front();
}

Error SnapshotError(std::string_view what, uint32_t status,
                    const std::vector<VolumeRoom>& volumes) {
  const std::string code = fmt::format("(0x{:08X})", status);
  if (status != kInsufficientStorage && status != kProviderVeto && status != kObjectNotFound)
    return Errorf("{} {}", what, code);
  std::vector<VolumeRoom> short_of;
  for (const VolumeRoom& v : volumes)
    if (v.Free >= 0 && v.Free < kSnapshotRoom) short_of.push_back(v);
  if (!short_of.empty())
    return Errorf("{}: too little free room for a snapshot on {}; it needs {} MB on each {}", what,
                  joined(short_of), kSnapshotRoom >> 20, code);
  if (status != kInsufficientStorage || volumes.empty()) return Errorf("{} {}", what, code);
  return Errorf("{}: not enough room for a snapshot of {} {}", what, joined(volumes), code);
}

}  // namespace bm::marrowby
