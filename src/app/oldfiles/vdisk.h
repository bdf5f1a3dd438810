#pragma once
// The backup's copy attached as a virtual disk.

#include <memory>
#include <string_view>

#include "base/result.h"

namespace bm::app {

// An attached virtual disk. Destroying it closes its handle, which detaches
// the disk and its drives.
class AttachedDisk {
 public:
  virtual ~AttachedDisk() = default;
  virtual int number() const = 0;  // the disk number Windows gave it
};

// The VHDX at path attached as a disk, readable by this PC's users.
Result<std::unique_ptr<AttachedDisk>> attachVHDX(std::string_view path);
// The number of a "\\.\PhysicalDrive<n>" path; "unexpected disk %q" for any other.
Result<int> physicalDriveNumber(std::string_view path);

}  // namespace bm::app
