#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/env.h"

namespace bm::winsys {

std::string Getenv(std::string_view name) {
  std::wstring wname = ToWide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return FromWide(value);
}

}  // namespace bm::winsys
