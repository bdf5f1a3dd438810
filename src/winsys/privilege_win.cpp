#include "base/win/handle.h"
#include "base/win/windows.h"

#include <string>

#include "base/utf16.h"
#include "winsys/privilege.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

Error lastError() { return Error::New(SystemMessage(GetLastError())); }

}  // namespace

Error EnablePrivilege(std::string_view name) {
  win::Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.out()))
    return lastError();
  if (name.find('\0') != std::string_view::npos)
    return Error::New(SystemMessage(ERROR_INVALID_PARAMETER));
  std::wstring wide = ToWide(name);
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, wide.c_str(), &privileges.Privileges[0].Luid))
    return lastError();
  // The call succeeds even when the account lacks the privilege and says so
  // only in this thread's last error, read at once.
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr))
    return lastError();
  if (GetLastError() == ERROR_NOT_ALL_ASSIGNED)
    return Error::New("this account does not hold " + std::string(name));
  return {};
}

}  // namespace bm::winsys
