#pragma once
// Switching on a Windows privilege for this process.

#include <string_view>

#include "base/error.h"

namespace bm::winsys {

// Enables the privilege ("SeSystemEnvironmentPrivilege") in the process's
// token, leaving the others as they are. Fails with "this account does not
// hold " and the name when the account lacks it.
Error EnablePrivilege(std::string_view name);

// The same for a privilege that merely helps: any failure is ignored.
void EnablePrivilegeQuietly(std::string_view name);

}  // namespace bm::winsys
