/*
 * Asks Windows for its shared folder, not a per-user one, giving an empty string on failure.
 */
#include "base/win/windows.h"

#include <string>

#include "app/drivers.h"
#include "base/utf16.h"

namespace bm::app {

std::string windowsFolder() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemWindowsDirectoryW(buf, std::size(buf));
  if (n == 0 || n >= std::size(buf)) return {};
  return FromWide(std::wstring_view(buf, n));
}

}  // namespace bm::app
