#include "app/copy_iso.h"
#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/syserror.h"

namespace bm::app {

Result<winsys::File> createNewFile(std::string_view path) {
  std::wstring wide = ToWide(path);
  // Shared as the program's other files are, so that nothing else behaves
  // differently towards this one.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winsys::LastPathError("open", path);
  return winsys::File(std::string(path), reinterpret_cast<intptr_t>(h));
}

}  // namespace bm::app
