/*
 * Does the folder and path work with Windows calls, for paths with either separator.
 * MakePrivateDirs walks up through DirOf until a folder exists and creates the missing ones on the
 * way back. Folder names are converted to UTF-16 for the system calls, while the recursion and the
 * error texts use the narrow form.
 */
#include <string>

#include "agent/files.h"
#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/syserror.h"

namespace bm::agent {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDir(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Windows keeps the data folder private through its access list instead.
Error MakePrivateDirs(std::string_view dir) {
  std::string d(dir);
  while (d.size() > 1 && isSeparator(d.back()) && d[d.size() - 2] != ':') d.pop_back();
  if (d.empty()) return {};
  std::wstring wide = ToWide(d);
  if (isDir(wide)) return {};
  std::string parent = DirOf(d);
  if (!parent.empty() && parent != d)
    if (Error err = MakePrivateDirs(parent)) return err;
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    // Read before isDir, whose own system call can replace the last error.
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS && isDir(wide)) return {};
    return Errorf("mkdir {}: {}", d, winsys::SystemMessage(code));
  }
  return {};
}

Result<winsys::File> CreatePrivate(std::string_view path) { return winsys::File::Create(path); }

std::string DirOf(std::string_view path) {
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos) return "";
  // Keep the root's separator: "C:\" and "\".
  if (sep == 0 || (sep == 2 && path[1] == ':')) return std::string(path.substr(0, sep + 1));
  return std::string(path.substr(0, sep));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!isSeparator(out.back())) out += '\\';
  return out + std::string(name);
}

}  // namespace bm::agent
