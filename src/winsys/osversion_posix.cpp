// The simulated PC's Windows version: the numbers in its machine.json.

#include "winsys/osversion.h"
#include "winsys/sim/sim.h"

namespace bm::winsys {

OSVersion ReadOSVersion() {
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return {};
  const sim::CurrentVersionKey& cv = machine->CurrentVersion;
  OSVersion v;
  v.ProductName = cv.ProductName;
  v.EditionID = cv.EditionID;
  v.DisplayVersion = cv.DisplayVersion;
  v.UBR = static_cast<uint64_t>(cv.UBR);
  v.Major = static_cast<uint32_t>(machine->Version.Major);
  v.Minor = static_cast<uint32_t>(machine->Version.Minor);
  v.Build = static_cast<uint32_t>(machine->Version.Build);
  return v;
}

}  // namespace bm::winsys
