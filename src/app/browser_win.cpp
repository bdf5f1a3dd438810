#include "app/desktop.h"
#include "base/utf16.h"
#include "base/win/windows.h"

#include <shellapi.h>

namespace bm::app {

void openBrowser(const std::string& url) {
  // explorer.exe hands the address to the default browser; quoted, so that
  // the address stays one parameter.
  std::wstring param = L"\"" + ToWide(url) + L"\"";
  ShellExecuteW(nullptr, L"open", L"explorer.exe", param.c_str(), nullptr, SW_SHOWNORMAL);
}

}  // namespace bm::app
