#include <errno.h>
#include <unistd.h>

#include "winsys/copy.h"
#include "winsys/syserror.h"

namespace bm::winsys {

Result<size_t> FileTransfer::Step(std::span<char> buffer) {
  while (direct_) {
    ssize_t n = ::copy_file_range(static_cast<int>(in_.handle_), nullptr,
                                  static_cast<int>(out_.handle_), nullptr, buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // Files on different kinds of file system, or a system without the call:
    // the bytes go through the buffer.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EBADF)
      return LastPathError("write", destination_);
    direct_ = false;
  }
  return throughBuffer(buffer);
}

}  // namespace bm::winsys
