// The file's written pages are flushed and dropped from the cache before
// anything is read, whichever way it is then read: some file systems refuse
// O_DIRECT (tmpfs before Linux 6.6, some FUSE ones), and some take it and still serve the read
// from the cache (ext4 with data=journal). Where O_DIRECT is taken the reads
// then skip the cache too, so that no read-ahead of the file is kept there.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "winsys/device_file.h"
#include "winsys/fd_posix.h"
#include "winsys/file.h"  // LocalPath
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

int openLocal(const std::string& local, int flags) {
  int fd;
  do fd = ::open(local.c_str(), flags | O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// What direct transfers of the file must be whole multiples of, from the
// kernel where it says (Linux 6.1 on); a page otherwise, which covers the
// sectors of every device in use.
size_t directUnit(int fd) {
  size_t unit = 4096;
#ifdef STATX_DIOALIGN
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN))
    unit = std::max<size_t>({unit, sx.stx_dio_mem_align, sx.stx_dio_offset_align});
#endif
  return unit;
}

}  // namespace

Result<DeviceFile::Opened> DeviceFile::openDevice(std::string_view path) {
  const std::string local = LocalPath(path);
  int fd = openLocal(local, O_DIRECT);
  if (fd < 0 && errno == EINVAL) fd = openLocal(local, 0);
  if (fd < 0) return LastPathError("open", path);
  // Closed on the ways out below, where the error that made us give up is
  // the one to tell; kept once all went well.
  Fd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return LastPathError("stat", path);
  // A file system that cannot flush (EINVAL, ENOSYS) holds nothing unwritten
  // to flush; any other failure means the device did not take the bytes.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOSYS) return LastPathError("flush", path);
  // Fails only for a pipe, which a path to an image is not.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  owner.release();
  return Opened{.handle = fd, .size = st.st_size, .unit = directUnit(fd)};
}

Result<size_t> DeviceFile::readDevice(std::span<uint8_t> buf, int64_t offset) {
  ssize_t n;
  do n = ::pread(static_cast<int>(handle_), buf.data(), buf.size(), offset);
  while (n < 0 && errno == EINTR);
  if (n < 0) return LastPathError("read", path_);
  return static_cast<size_t>(n);
}

void DeviceFile::closeDevice() {
  // A file read only has nothing left to report at its close.
  if (handle_ >= 0) (void)::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace bm::winsys
