#pragma once
// Host file descriptors (Linux build): how much one write hands the kernel,
// and an open descriptor that is closed when its object goes. That close's
// error is not seen: a caller who needs it closes release()'s descriptor
// itself.

#include <unistd.h>

#include <cstddef>
#include <utility>

namespace bm::winsys {

// The most that one write call hands the kernel. From 2 MiB up, the kernel
// puts a file's new bytes into page-cache folios of 2 MiB, which some kernels
// allocate many times slower per byte than smaller ones (Linux 7.3 in a
// virtual machine: 2 GiB written to ext4 in calls of 4 MiB took 3-4 s of
// system time, in calls of 1 MiB 0.4 s).
inline constexpr size_t kMostPerWrite = size_t{1} << 20;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace bm::winsys
