// The simulated PC's disks: disks/<n>/data, of the size and sector size that
// disks/<n>/disk.json gives.

#include <fcntl.h>

#include <cerrno>
#include <string>

#include "winsys/raw_disk.h"
#include "winsys/sim/sim.h"
#include "winsys/syserror.h"

namespace bm::winsys {

Result<RawDisk::Device> RawDisk::openDevice(int number) {
  std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  if (number < 0) return PathError("open", path, ENOENT);
  auto disk = sim::Read<sim::Disk>("disks/" + std::to_string(number) + "/disk.json");
  if (!disk) return Wrapf(disk.error(), "open {}: {}", path, disk.error());
  const std::string data = (sim::Root() / "disks" / std::to_string(number) / "data").string();
  int fd;
  do fd = ::open(data.c_str(), O_RDWR | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastPathError("open", path);
  // A plain file: the system's cache takes any buffer.
  return Device{.file = File(data, fd),
                .path = path,
                .size = disk->Size,
                .sector = disk->Sector,
                .aligned_memory = false};
}

}  // namespace bm::winsys
