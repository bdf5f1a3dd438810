// The simulated PC's disks: disks/<n>/data, of the size and sector size that
// disks/<n>/disk.json gives. The data file stands for a device: transfers end
// at the disk's size, and the file never grows. A disk whose disk.json says
// it holds fewer bytes than its size is a stick that lies: its exact
// transfers wrap there, a byte at offset o landing at o mod holds.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "winsys/fd_posix.h"
#include "winsys/raw_disk.h"
#include "winsys/raw_disk_device.h"
#include "winsys/sim/sim.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

int openData(const std::string& data, int flags) {
  int fd;
  do fd = ::open(data.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Sharing has no meaning for a host file: the share mode is Windows' alone.
Result<DiskDevice> OpenDiskDevice(int number, DiskAccess access, DiskWay way) {
  std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  if (number < 0) return PathError("open", path, ENOENT);
  auto disk = sim::Read<sim::Disk>("disks/" + std::to_string(number) + "/disk.json");
  if (!disk) return Wrapf(disk.error(), "open {}: {}", path, disk.error());
  const std::string data = (sim::Root() / "disks" / std::to_string(number) / "data").string();
  const int flags = (access.write ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  int fd;
  if (way == DiskWay::kExact) {
    // Past the host's cache, as the real device is; some file systems
    // (tmpfs) refuse direct transfers, and the cache then stays.
    fd = openData(data, flags | O_DIRECT);
    if (fd < 0 && errno == EINVAL) fd = openData(data, flags);
  } else {
    fd = openData(data, flags);
  }
  if (fd < 0) return LastPathError("open", path);
  File file(data, fd);
  int64_t holds = disk->Holds < disk->Size ? disk->Holds : 0;
  // Direct transfers need whole blocks on both sides of the wrap.
  if (holds < 0 || holds % 4096 != 0)
    return Errorf("open {}: disk.json's holds ({}) is not a whole number of 4096-byte blocks", path,
                  disk->Holds);
  // RawDisk goes through the host's cache, which takes any buffer; direct
  // transfers take the aligned memory that ExactDisk's callers give.
  return DiskDevice{.file = std::move(file),
                    .path = path,
                    .size = disk->Size,
                    .sector = disk->Sector,
                    .aligned_memory = false,
                    .holds = holds};
}

// A write that starts at the end fails as a full device does, and one that
// crosses it is cut short there, as is a read. On a disk that holds less than
// its size, each piece lands where the wrap puts it.
Result<size_t> ExactDisk::Transfer(bool write, std::span<uint8_t> buf, int64_t offset) {
  const int64_t room = std::max<int64_t>(size_ - offset, 0);
  if (room == 0 && write) return PathError("write", path_, ENOSPC);
  const size_t length = std::min<uint64_t>(buf.size(), static_cast<uint64_t>(room));
  const int fd = static_cast<int>(file_.handle_);
  size_t done = 0;
  while (done < length) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const int64_t lands = holds_ > 0 ? at % holds_ : at;
    size_t piece = length - done;
    if (holds_ > 0) piece = std::min<uint64_t>(piece, static_cast<uint64_t>(holds_ - lands));
    if (write) piece = std::min(piece, kMostPerWrite);
    uint8_t* p = buf.data() + done;
    ssize_t n;
    do n = write ? ::pwrite(fd, p, piece, lands) : ::pread(fd, p, piece, lands);
    while (n < 0 && errno == EINTR);
    if (n < 0) return LastPathError(write ? "write" : "read", path_);
    done += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < piece) break;
  }
  return done;
}

Error ExactDisk::Flush() {
  if (::fsync(static_cast<int>(file_.handle_)) != 0) return LastPathError("flush", path_);
  return {};
}

}  // namespace bm::winsys
