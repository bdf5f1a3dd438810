/*
 * Gives a program file mode 0700, so that its owner alone may read, write and start it.
 */
#include <sys/stat.h>

#include "winsys/file.h"
#include "winsys/line_process.h"
#include "winsys/syserror.h"

namespace bm::winsys {

Error MakeRunnable(std::string_view path) {
  if (::chmod(LocalPath(path).c_str(), 0700) != 0) return LastError("chmod");
  return {};
}

}  // namespace bm::winsys
