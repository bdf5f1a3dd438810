#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "winsys/copy.h"
#include "winsys/fd_posix.h"
#include "winsys/sim/volume_rules.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

int openRetrying(const std::string& path, int flags) {
  int fd;
  do fd = ::open(path.c_str(), flags, 0666);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<size_t> FileTransfer::Step(std::span<char> buffer) {
  while (direct_) {
    if (out_.rules_) {
      // The destination grows by what is left of the source, up to a buffer's length.
      struct stat st;
      off_t at = ::lseek(static_cast<int>(in_.handle_), 0, SEEK_CUR);
      if (::fstat(static_cast<int>(in_.handle_), &st) != 0 || at < 0)
        return LastPathError("read", in_.path_);
      const int64_t left = std::max<int64_t>(0, st.st_size - at);
      if (Error e =
              out_.keepRules("write", -1, std::min(left, static_cast<int64_t>(buffer.size()))))
        return e;
    }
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

ReadAhead::~ReadAhead() {
  if (handle_ >= 0) (void)::close(static_cast<int>(handle_));  // only read from
}

Result<ReadAhead> ReadAhead::Open(std::string_view path) {
  int fd = openRetrying(LocalPath(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastPathError("open", path);
  return ReadAhead(fd);
}

Error ReadAhead::Ask(int64_t offset, int64_t length) {
  // Starts the reads of the range's pages that are not in the cache yet.
  if (int rc = ::posix_fadvise(static_cast<int>(handle_), offset, length, POSIX_FADV_WILLNEED))
    return SystemError("read ahead", static_cast<uint32_t>(rc));
  return {};
}

// The same steps as on Windows, with fallocate standing in for reserving
// the allocation size (FileAllocationInfo): the space is taken, the size kept.
Error CopyReserved(const std::string& source, const std::string& destination, int64_t size) {
  const std::string from = LocalPath(source), to = LocalPath(destination);
  int in = openRetrying(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return LastPathError("open", source);
  Fd in_closer(in);
  auto rules = sim::VolumeRules::For(destination, true);
  int out = openRetrying(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (out < 0) return LastPathError("open", destination);
  Fd out_closer(out);
  // The simulated volume takes the reservation as the file system would.
  const uint32_t refused = rules ? rules->Grow(0, size) : 0;
  if (refused != 0 || ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    Error err = refused != 0 ? SystemError(refused) : LastError();
    return Wrapf(err, "reserving space: {}", err);
  }
  std::vector<char> buf(size_t{4} << 20);
  for (;;) {
    ssize_t got;
    do got = ::read(in, buf.data(), buf.size());
    while (got < 0 && errno == EINTR);
    if (got < 0) return LastPathError("read", source);
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      if (uint32_t code = rules ? rules->Present() : 0)
        return PathError("write", destination, code);
      ssize_t n = ::write(out, buf.data() + put,
                          std::min(static_cast<size_t>(got - put), kMostPerWrite));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return LastPathError("write", destination);
      put += n;
    }
  }
  out_closer.release();
  if (::close(out) != 0) return LastPathError("close", destination);
  if (rules) rules->Settle();
  return {};
}

// The program's own file copy stands in for Windows' unbuffered CopyFileEx.
Error CopyUnbuffered(const std::string& source, const std::string& destination) {
  return CopyFile(source, destination);
}

Error FlushFile(const std::string& path) {
  int fd = openRetrying(LocalPath(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return LastPathError("open", path);
  Error err;
  if (::fsync(fd) != 0) err = LastPathError("flush", path);
  if (::close(fd) != 0 && !err) err = LastPathError("close", path);
  return err;
}

}  // namespace bm::winsys
