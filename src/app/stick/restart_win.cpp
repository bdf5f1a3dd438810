#include "base/win/windows.h"

#include "app/stick/restart.h"
#include "base/utf16.h"
#include "winsys/syserror.h"
#include "winsys/system_function_win.h"

namespace bm::app {

namespace {

constexpr char kSetFirmwareVariable[] = "SetFirmwareEnvironmentVariableExW";
using SetFirmwareVariableFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, PVOID, DWORD, DWORD);

}  // namespace

Error setEFIVar(const std::string& name, std::span<const uint8_t> bytes) {
  // Bound by name: Windows versions before 8 lack the call.
  auto set = winsys::BoundFunction<SetFirmwareVariableFn, kSetFirmwareVariable>(L"kernel32.dll");
  if (!set) {
    Error e = winsys::SystemError(ERROR_PROC_NOT_FOUND);
    return Wrapf(e, "setting {}: {}", name, e);
  }
  std::wstring wide_name = ToWide(name);
  std::wstring guid = ToWide(kEFIGlobalVariables);
  if (set(wide_name.c_str(), guid.c_str(), const_cast<uint8_t*>(bytes.data()),
          static_cast<DWORD>(bytes.size()), kEFIVarAttributes))
    return {};
  const uint32_t code = winsys::LastErrorCode();
  if (code == ERROR_INVALID_FUNCTION) return ErrLegacyBIOS;
  Error e = winsys::SystemError(code);
  return Wrapf(e, "setting {}: {}", name, e);
}

}  // namespace bm::app
