#include "base/win/handle.h"
#include "base/win/windows.h"

#include <string>

#include "base/utf16.h"
#include "winsys/privilege.h"
#include "winsys/syserror.h"

namespace bm::winsys {

Error EnablePrivilege(std::string_view name) {
  win::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.out()))
    return LastError();
  if (name.find('\0') != std::string_view::npos) return SystemError(ERROR_INVALID_PARAMETER);
  std::wstring wide = ToWide(name);
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, wide.c_str(), &privileges.Privileges[0].Luid))
    return LastError();
  // The call succeeds even when the account lacks the privilege and says so
  // only in this thread's last error, read at once.
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr))
    return LastError();
  if (LastErrorCode() == ERROR_NOT_ALL_ASSIGNED)
    return Error::New("this account does not hold " + std::string(name));
  return {};
}

}  // namespace bm::winsys
