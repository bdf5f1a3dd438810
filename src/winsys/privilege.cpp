#include "winsys/privilege.h"

namespace bm::winsys {

// Quiet by design: the callers go on without the privilege, and what needed
// it fails later with its own, clearer error.
void EnablePrivilegeQuietly(std::string_view name) { (void)EnablePrivilege(name); }

}  // namespace bm::winsys
