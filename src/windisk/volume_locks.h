#pragma once
// A disk's volumes taken away from their file systems while the object
// lives: Windows refuses raw writes to the sectors of a mounted volume, and a
// file system must not keep caching a volume whose bytes are replaced under it.

#include <memory>

#include "base/result.h"

namespace bm::windisk {

class VolumeLocks {
 public:
  virtual ~VolumeLocks() = default;
};

// Locks (where nothing holds them open) and dismounts every volume on disk
// number disk; "dismount \\?\Volume{...}: ..." when one stays mounted.
Result<std::unique_ptr<VolumeLocks>> LockVolumes(int disk);

}  // namespace bm::windisk
