/*
 * Makes folders with mode 0700, creates files with mode 0600, and splits and joins paths at the
 * slash. MakePrivateDirs calls itself on what DirOf returns until it meets an existing folder,
 * then creates the missing ones from the outside in. Failures come back as errors with the
 * operation, the path and the system's text.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "agent/files.h"
#include "winsys/syserror.h"

namespace bm::agent {

namespace {

Error pathError(std::string_view op, std::string_view path) {
  return Errorf("{} {}: {}", op, path, winsys::SystemMessage(static_cast<uint32_t>(errno)));
}

bool isDir(const std::string& path) {
  struct stat s;
  return ::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

}  // namespace

Error MakePrivateDirs(std::string_view dir) {
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty() || isDir(d)) return {};
  std::string parent = DirOf(d);
  if (!parent.empty() && parent != d)
    if (Error err = MakePrivateDirs(parent)) return err;
  // Another process may create the folder between the check and this call, so EEXIST counts as
  // success if a folder is there.
  if (::mkdir(d.c_str(), 0700) != 0 && !(errno == EEXIST && isDir(d))) return pathError("mkdir", d);
  return {};
}

Result<winsys::File> CreatePrivate(std::string_view path) {
  std::string p(path);
  int fd;
  // The mode applies to a new file; an existing one is emptied and keeps its permissions. A signal
  // may interrupt the call, hence the loop.
  do fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return pathError("open", path);
  return winsys::File(std::move(p), fd);
}

std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  return out + std::string(name);
}

}  // namespace bm::agent
