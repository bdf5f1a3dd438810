#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "testing/sparse_copy.h"
#include "winsys/fd_posix.h"

namespace bm::testing {

namespace {

// Reads errno, so call it straight after the call that failed.
std::string failed(std::string_view what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

}  // namespace

std::string CopySparse(const std::filesystem::path& from, int64_t from_offset,
                       const std::filesystem::path& to, int64_t to_offset, int64_t length) {
  winsys::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return failed("open", from);
  winsys::Fd out(::open(to.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (out.get() < 0) return failed("open", to);
  struct stat st;
  if (::fstat(out.get(), &st) != 0) return failed("stat", to);
  if (st.st_size < to_offset + length && ::ftruncate(out.get(), to_offset + length) != 0)
    return failed("extend", to);
  if (::fallocate(out.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, to_offset, length) != 0)
    return failed("empty a range of", to);

  std::vector<char> buf(1 << 20);
  const int64_t end = from_offset + length;
  for (int64_t at = from_offset; at < end;) {
    off_t data = ::lseek(in.get(), at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) return failed("seek in", from);
    if (data >= end) break;
    off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
    if (hole < 0) return failed("seek in", from);
    for (at = data; at < std::min<int64_t>(hole, end);) {
      size_t n = static_cast<size_t>(
          std::min<int64_t>(std::min<int64_t>(hole, end) - at, static_cast<int64_t>(buf.size())));
      ssize_t got = ::pread(in.get(), buf.data(), n, at);
      if (got < 0) return failed("read", from);
      if (got == 0) return "read " + from.string() + ": the file ended before its data did";
      // A short write is followed by one that says why (a full volume).
      for (ssize_t put = 0; put < got;) {
        ssize_t wrote = ::pwrite(out.get(), buf.data() + put, static_cast<size_t>(got - put),
                                 at + put - from_offset + to_offset);
        if (wrote < 0) return failed("write", to);
        put += wrote;
      }
      at += got;
    }
  }
  return "";
}

}  // namespace bm::testing
