#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/copy_iso.h"
#include "winsys/syserror.h"

namespace bm::app {

namespace {

Result<int> openLocal(std::string_view path, int flags, mode_t mode) {
  std::string local = winsys::LocalPath(path);
  int fd;
  do fd = ::open(local.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return winsys::LastPathError("open", path);
  return fd;
}

}  // namespace

Result<winsys::File> createNewFile(std::string_view path) {
  auto fd = openLocal(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!fd) return fd.error();
  return winsys::File(std::string(path), *fd);
}

Result<FileTransfer> FileTransfer::Open(std::string_view source, std::string_view destination) {
  auto in = openLocal(source, O_RDONLY, 0);
  if (!in) return in.error();
  winsys::File in_file(std::string(source), *in);
  auto out = openLocal(destination, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!out) return out.error();
  return FileTransfer(std::move(in_file), winsys::File(std::string(destination), *out),
                      std::string(destination), *in, *out);
}

Result<size_t> FileTransfer::Step(std::span<char> buffer) {
  while (direct_) {
    ssize_t n = ::copy_file_range(static_cast<int>(in_handle_), nullptr,
                                  static_cast<int>(out_handle_), nullptr, buffer.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // Files on different kinds of file system, or a system without the call:
    // the bytes go through the buffer.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EBADF)
      return winsys::LastPathError("write", destination_);
    direct_ = false;
  }
  auto n = in_.Read(buffer.data(), buffer.size());
  if (!n || *n == 0) return n;
  if (Error e = out_.Write({buffer.data(), *n})) return e;
  return *n;
}

}  // namespace bm::app
