#include <string>

#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/private_files.h"
#include "winsys/syserror.h"

namespace bm::winsys {

// Windows keeps the data folder private through its access list instead.
namespace privatefiles {

bool isFolder(std::string_view path) {
  DWORD attrs = GetFileAttributesW(ToWide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace privatefiles

Result<File> CreatePrivate(std::string_view path) { return File::Create(path); }

}  // namespace bm::winsys
