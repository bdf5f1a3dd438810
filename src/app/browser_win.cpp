#include "app/desktop.h"
#include "base/utf16.h"
#include "base/win/windows.h"

#include <shellapi.h>

namespace bm::app {

void shellOpen(const std::string& target) {
  // explorer.exe hands a web address to the default browser and opens a
  // folder itself; quoted, so that the target stays one parameter. Nothing
  // is done with the outcome: the window has no one to tell.
  std::wstring param = L"\"" + ToWide(target) + L"\"";
  ShellExecuteW(nullptr, L"open", L"explorer.exe", param.c_str(), nullptr, SW_SHOWNORMAL);
}

}  // namespace bm::app
