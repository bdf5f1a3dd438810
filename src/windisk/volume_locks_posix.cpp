// The simulated PC's volumes are folders beside its disks' bytes: nothing
// mounted stands between a raw write and the disk.

#include "windisk/volume_locks.h"

namespace bm::windisk {

Result<std::unique_ptr<VolumeLocks>> LockVolumes(const Context&, int, Clock&) {
  return std::make_unique<VolumeLocks>();
}

}  // namespace bm::windisk
