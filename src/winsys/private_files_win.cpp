#include <string>

#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/private_files.h"
#include "winsys/syserror.h"

namespace bm::winsys {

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
    DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS && isDir(wide)) return {};
    return Errorf("mkdir {}: {}", d, SystemMessage(code));
  }
  return {};
}

Result<File> CreatePrivate(std::string_view path) { return File::Create(path); }

}  // namespace bm::winsys
