/*
 * Creates a file for reading and writing that must not exist yet, open to its owner alone,
 * retrying when a signal interrupts the open.
 */
#include <fcntl.h>

#include <cerrno>

#include "app/copy_iso.h"
#include "winsys/syserror.h"

namespace bm::app {

Result<winsys::File> createNewFile(std::string_view path) {
  std::string local = winsys::LocalPath(path);
  int fd;
  do fd = ::open(local.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return winsys::LastPathError("open", path);
  return winsys::File(std::move(local), fd);
}

}  // namespace bm::app
