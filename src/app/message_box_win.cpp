/*
 * Shows a Windows message box through MessageBoxW, which it looks up in user32.dll when called,
 * and returns the box's answer, or 0 when the function can't be had.
 */
#include "app/desktop.h"
#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/system_function_win.h"

namespace bm::app {

namespace {
constexpr char kMessageBoxW[] = "MessageBoxW";
}

int messageBox(void* owner, const std::string& text, const std::string& title, unsigned flags) {
  using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
  auto box = winsys::BoundFunction<MessageBoxFn, kMessageBoxW>(L"user32.dll");
  if (!box) return 0;  // no user32: nothing can be shown
  return box(static_cast<HWND>(owner), ToWide(text).c_str(), ToWide(title).c_str(), flags);
}

}  // namespace bm::app
