// The machine's identity from the firmware's SMBIOS table.

#include "base/win/windows.h"

#include <algorithm>
#include <string>

#include "winsys/smbios.h"
#include "winsys/system_function_win.h"

namespace bm::winsys {

namespace {

constexpr DWORD kRawSMBIOS = 0x52534D42;  // 'RSMB'
constexpr UINT kMaxSMBIOS = 1 << 20;

constexpr char kGetSystemFirmwareTable[] = "GetSystemFirmwareTable";
using GetSystemFirmwareTableFn = UINT(WINAPI*)(DWORD, DWORD, PVOID, DWORD);

}  // namespace

SysInfo SMBIOSSystem() {
  auto get = BoundFunction<GetSystemFirmwareTableFn, kGetSystemFirmwareTable>(L"kernel32.dll");
  if (!get) return {};
  UINT size = get(kRawSMBIOS, 0, nullptr, 0);
  if (size == 0 || size > kMaxSMBIOS) return {};
  std::string raw(size, '\0');
  UINT got = get(kRawSMBIOS, 0, raw.data(), size);
  if (got == 0) return {};
  raw.resize(std::min(got, size));
  return ParseSMBIOS(raw);
}

}  // namespace bm::winsys
