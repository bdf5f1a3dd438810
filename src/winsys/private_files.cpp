#include "winsys/private_files.h"

#include "winsys/folders.h"

namespace bm::winsys {

namespace {

bool windowsPath(std::string_view path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  return path.size() >= 2 && path[1] == ':';
#endif
}

std::string_view separators(std::string_view path) { return windowsPath(path) ? "\\/" : "/"; }

}  // namespace

Error MakePrivateDirs(std::string_view dir) {
  std::string d(dir);
  std::string_view seps = separators(d);
  // A trailing separator goes, except the root's (as in C:\).
  while (d.size() > 1 && seps.find(d.back()) != std::string_view::npos && d[d.size() - 2] != ':')
    d.pop_back();
  if (d.empty() || privatefiles::isFolder(d)) return {};
  std::string parent = DirOf(d);
  if (!parent.empty() && parent != d)
    if (Error err = MakePrivateDirs(parent)) return err;
  // A folder made meanwhile by someone else is as good as our own.
  if (Error err = MakeFolder(d); err && !privatefiles::isFolder(d)) return err;
  return {};
}

std::string DirOf(std::string_view path) {
  size_t sep = path.find_last_of(separators(path));
  if (sep == std::string_view::npos) return "";
  // Keep the root's separator: "C:\\", "\\" and "/".
  if (sep == 0 || (sep == 2 && path[1] == ':')) return std::string(path.substr(0, sep + 1));
  return std::string(path.substr(0, sep));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (separators(dir).find(out.back()) == std::string_view::npos)
    out += windowsPath(dir) ? '\\' : '/';
  return out + std::string(name);
}

}  // namespace bm::winsys
