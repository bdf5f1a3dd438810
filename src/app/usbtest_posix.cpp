// The stick test's disks on the simulated PC: disks/<n>/data, past the host's
// cache where its file system allows it (O_DIRECT), as the real device is.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/usbtest.h"
#include "winsys/sim.h"
#include "winsys/syserror.h"

namespace bm::app {

namespace {

class SimDisk final : public TestDisk {
 public:
  SimDisk(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  SimDisk(const SimDisk&) = delete;
  SimDisk& operator=(const SimDisk&) = delete;
  ~SimDisk() override { ::close(fd_); }

  Result<size_t> Transfer(bool write, std::span<uint8_t> buf, int64_t offset) override {
    ssize_t n;
    do
      n = write ? ::pwrite(fd_, buf.data(), buf.size(), offset)
                : ::pread(fd_, buf.data(), buf.size(), offset);
    while (n < 0 && errno == EINTR);
    if (n < 0) return winsys::LastPathError(write ? "write" : "read", path_);
    return static_cast<size_t>(n);
  }

  Error Flush() override {
    if (::fsync(fd_) != 0) return winsys::LastPathError("flush", path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

int openData(const std::string& data, int flags) {
  int fd;
  do fd = ::open(data.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Sharing has no meaning for a host file: the share mode is Windows' alone.
Result<std::unique_ptr<TestDisk>> openDisk(int number, uint32_t access, uint32_t /*share*/) {
  std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  if (number < 0) return winsys::PathError("open", path, ENOENT);
  auto disk =
      winsys::sim::Read<winsys::sim::Disk>("disks/" + std::to_string(number) + "/disk.json");
  if (!disk) return Wrapf(disk.error(), "open {}: {}", path, disk.error());
  const std::string data =
      (winsys::sim::Root() / "disks" / std::to_string(number) / "data").string();
  int flags = ((access & kGenericWrite) ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  int fd = openData(data, flags | O_DIRECT);
  // Some file systems (tmpfs) refuse direct transfers: the cache then stays.
  if (fd < 0 && errno == EINVAL) fd = openData(data, flags);
  if (fd < 0) return winsys::LastPathError("open", path);
  return std::unique_ptr<TestDisk>(std::make_unique<SimDisk>(fd, std::move(path)));
}

}  // namespace bm::app
