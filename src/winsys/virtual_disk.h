#pragma once
// A VHDX attached as a disk of this PC, and what choosing where it goes and
// lettering its volumes asks of the system. The Linux build's half is the
// simulated PC's virtual disk service (sim/virtual_disk.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace bm::winsys {

// An attached virtual disk. Destroying it closes its handle, which detaches
// the disk and its drives.
class AttachedDisk {
 public:
  virtual ~AttachedDisk() = default;
  virtual int Number() const = 0;  // the disk number Windows gave it
};

// Hears of a detach that failed (disk is the disk's number). Windows detaches
// as the handle closes and never calls it; the simulated PC's service may.
using DetachFailed = std::function<void(int disk, const Error& e)>;

// OpenVirtualDisk and AttachVirtualDisk: the VHDX at path attached as a disk,
// readable by this PC's users, until the result is destroyed.
Result<std::unique_ptr<AttachedDisk>> AttachVHDX(std::string_view path, DetachFailed detach_failed);
// The number of a "\\.\PhysicalDrive<n>" path; "unexpected disk %q" for any other.
Result<int> PhysicalDriveNumber(std::string_view path);

// GetDriveTypeW says the drive at root ("D:\") is fixed.
bool FixedDrive(std::string_view root);
// The free bytes of the drive at root available to the caller.
Result<int64_t> FreeToCaller(std::string_view root);
// SetVolumeMountPointW: volume (its GUID path) also at root ("X:\").
Error MountVolume(std::string_view root, std::string_view volume);

}  // namespace bm::winsys
