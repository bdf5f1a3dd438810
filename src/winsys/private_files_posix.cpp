/*
 * Supplies the folder check and the owner-only file creation through POSIX calls.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "winsys/private_files.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace privatefiles {

bool isFolder(std::string_view path) {
  struct stat s;
  // stat follows symbolic links, so a link to a folder counts; any failure reads as no folder.
  return ::stat(LocalPath(path).c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

}  // namespace privatefiles

Result<File> CreatePrivate(std::string_view path) {
  std::string p(path);
  int fd;
  // A signal can interrupt open, which is then simply repeated.
  do fd = ::open(LocalPath(p).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastPathError("open", path);
  return File(std::move(p), fd);
}

}  // namespace bm::winsys
