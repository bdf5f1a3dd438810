#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "winsys/private_files.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

Error pathError(std::string_view op, std::string_view path) {
  return Errorf("{} {}: {}", op, path, SystemMessage(static_cast<uint32_t>(errno)));
}

bool isDir(const std::string& path) {
  struct stat s;
  return ::stat(LocalPath(path).c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

Error MakePrivateDirs(std::string_view dir) {
  std::string d(dir);
  while (d.size() > 1 && isSeparator(d.back()) && d[d.size() - 2] != ':') d.pop_back();
  if (d.empty() || isDir(d)) return {};
  std::string parent = DirOf(d);
  if (!parent.empty() && parent != d)
    if (Error err = MakePrivateDirs(parent)) return err;
  if (::mkdir(LocalPath(d).c_str(), 0700) != 0 && !(errno == EEXIST && isDir(d)))
    return pathError("mkdir", d);
  return {};
}

Result<File> CreatePrivate(std::string_view path) {
  std::string p(path);
  int fd;
  do fd = ::open(LocalPath(p).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return pathError("open", path);
  return File(std::move(p), fd);
}

}  // namespace bm::winsys
