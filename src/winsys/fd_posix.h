#pragma once
// An open host file descriptor (Linux build), closed when the object goes.
// That close's error is not seen: a caller who needs it closes release()'s
// descriptor itself.

#include <unistd.h>

#include <utility>

namespace bm::winsys {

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
