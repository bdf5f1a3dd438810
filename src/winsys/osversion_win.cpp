// The running Windows' version from the registry and the kernel.

#include "base/win/windows.h"

#include <string>

#include "base/utf16.h"
#include "winsys/osversion.h"

namespace bm::winsys {

namespace {

using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

// A text value of the key; empty when it is missing or not a text.
std::string textValue(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
      ERROR_SUCCESS)
    return {};
  buf.resize(got / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return FromWide(buf);
}

uint64_t numberValue(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  uint64_t value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
      ERROR_SUCCESS)
    return 0;
  if (type == REG_DWORD) return static_cast<uint32_t>(value);
  return type == REG_QWORD ? value : 0;
}

}  // namespace

OSVersion ReadOSVersion() {
  OSVersion v;
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                    KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    v.ProductName = textValue(key, L"ProductName");
    v.EditionID = textValue(key, L"EditionID");
    v.DisplayVersion = textValue(key, L"DisplayVersion");
    v.UBR = numberValue(key, L"UBR");
    RegCloseKey(key);
  }
  // ntdll is part of every process; its version query is not behind the
  // compatibility shims that GetVersionEx answers through.
  auto rtl = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);  // 284 bytes
  if (rtl && rtl(&info) == 0) {
    v.Major = info.dwMajorVersion;
    v.Minor = info.dwMinorVersion;
    v.Build = info.dwBuildNumber;
  }
  return v;
}

}  // namespace bm::winsys
