// The simulated PC's token holds the privileges that machine.json lists.

#include <array>
#include <string>
#include <string_view>

#include "base/text.h"
#include "winsys/privilege.h"
#include "winsys/sim/sim.h"

namespace bm::winsys {

namespace {

// Every privilege name that Windows knows.
constexpr std::array<std::string_view, 36> kKnown = {
    "SeAssignPrimaryTokenPrivilege",
    "SeAuditPrivilege",
    "SeBackupPrivilege",
    "SeChangeNotifyPrivilege",
    "SeCreateGlobalPrivilege",
    "SeCreatePagefilePrivilege",
    "SeCreatePermanentPrivilege",
    "SeCreateSymbolicLinkPrivilege",
    "SeCreateTokenPrivilege",
    "SeDebugPrivilege",
    "SeDelegateSessionUserImpersonatePrivilege",
    "SeEnableDelegationPrivilege",
    "SeImpersonatePrivilege",
    "SeIncreaseBasePriorityPrivilege",
    "SeIncreaseQuotaPrivilege",
    "SeIncreaseWorkingSetPrivilege",
    "SeLoadDriverPrivilege",
    "SeLockMemoryPrivilege",
    "SeMachineAccountPrivilege",
    "SeManageVolumePrivilege",
    "SeProfileSingleProcessPrivilege",
    "SeRelabelPrivilege",
    "SeRemoteShutdownPrivilege",
    "SeRestorePrivilege",
    "SeSecurityPrivilege",
    "SeShutdownPrivilege",
    "SeSyncAgentPrivilege",
    "SeSystemEnvironmentPrivilege",
    "SeSystemProfilePrivilege",
    "SeSystemtimePrivilege",
    "SeTakeOwnershipPrivilege",
    "SeTcbPrivilege",
    "SeTimeZonePrivilege",
    "SeTrustedCredManAccessPrivilege",
    "SeUndockPrivilege",
    "SeUnsolicitedInputPrivilege",
};

// Windows' text for ERROR_NO_SUCH_PRIVILEGE.
constexpr char kNoSuchPrivilege[] = "A specified privilege does not exist.";

// Takes both the fixed kKnown array and the list read from machine.json, since it needs nothing
// but iteration over items that convert to string_view.
template <class List>
bool holds(const List& list, std::string_view name) {
  // Letter case is ignored, so "sesystemenvironmentprivilege" matches
  // "SeSystemEnvironmentPrivilege". An empty list holds nothing.
  for (std::string_view item : list)
    if (EqualFold(item, name)) return true;
  return false;
}

}  // namespace

// Nothing is switched on here: success means only that the name is known and the simulated token
// lists it.
Error EnablePrivilege(std::string_view name) {
  // The file is read again on each call, so a change saved between two calls counts for the
  // second.
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return machine.error();
  // Unknown names are sorted out before the token is asked, because the two failures have
  // different texts: "SeNoSuchPrivilege" ends here, while "SeCreateTokenPrivilege" is known and
  // can fail only at the next check.
  if (!holds(kKnown, name)) return Error::New(kNoSuchPrivilege);
  if (!holds(machine->Privileges, name))
    return Error::New("this account does not hold " + std::string(name));
  return {};
}

}  // namespace bm::winsys
