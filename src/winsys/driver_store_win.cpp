/*
 * Asks the Windows setup library where the package behind a published INF name lies in the driver
 * store. The function is looked up by name at run time, and where it is not found the caller gets
 * an error.
 */
#include "base/win/windows.h"

#include <string>
#include <vector>

#include "base/utf16.h"
#include "winsys/driver_store.h"
#include "winsys/syserror.h"
#include "winsys/system_function_win.h"

namespace bm::winsys {

namespace {

// A named array, as a string literal cannot be a template argument.
constexpr char kGetLocation[] = "SetupGetInfDriverStoreLocationW";
// The alternate platform is never passed, so its record type is not needed.
using GetLocationFn = BOOL(WINAPI*)(PCWSTR file, void* platform, PCWSTR locale, PWSTR buffer,
                                    DWORD size, PDWORD required);

// Counted in wchar_t units, not bytes.
constexpr DWORD kBufferUnits = 32768;

}  // namespace

Result<std::string> DriverStoreINF(std::string_view name) {
  auto get = BoundFunction<GetLocationFn, kGetLocation>(L"setupapi.dll");
  if (!get) return SystemError(ERROR_PROC_NOT_FOUND);
  std::wstring wide = ToWide(name);
  std::vector<wchar_t> buf(kBufferUnits, L'\0');
  DWORD required = 0;
  if (!get(wide.c_str(), nullptr, nullptr, buf.data(), kBufferUnits, &required)) return LastError();
  // Ends at the first NUL, leaving out the unused rest of the buffer.
  return FromWide(std::wstring_view(buf.data()));
}

}  // namespace bm::winsys
