#include <fmt/format.h>

#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/syserror.h"

namespace bm::winsys {

std::string SystemMessage(uint32_t code) {
  // A failed lookup sets the last error, which the caller may not have read
  // yet (the same code's Error is often made twice in one expression).
  const DWORD last = GetLastError();
  // English first, as the website and the log are read by us; the user's
  // language when the English text is not installed.
  wchar_t buf[512];
  constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(kFlags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           std::size(buf), nullptr);
  if (n == 0) n = FormatMessageW(kFlags, nullptr, code, 0, buf, std::size(buf), nullptr);
  SetLastError(last);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) n--;
  if (n == 0) {
    // Codes with the high bit set are HRESULTs, which people look up in hex.
    return code & 0x80000000u ? fmt::format("Windows error 0x{:08X}", code)
                              : fmt::format("Windows error {}", code);
  }
  return FromWide(std::wstring_view(buf, n));
}

bool NotFoundCode(uint32_t code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

uint32_t LastErrorCode() { return GetLastError(); }

}  // namespace bm::winsys
