// The simulated PC's identity: its machine.json.

#include "base/base64.h"
#include "winsys/osversion.h"
#include "winsys/sim.h"
#include "winsys/smbios.h"

namespace bm::winsys {

SysInfo SMBIOSSystem() {
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return {};
  auto raw = base64::Decode(machine->SMBIOS);
  // A text that is not Base64 ends in the same empty identity as a machine.json that cannot be
  // read.
  if (!raw) return {};
  // The view borrows raw's bytes without copying them, so raw has to live until the parsing is
  // done.
  return ParseSMBIOS(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

OSVersion ReadOSVersion() {
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return {};
  // A reference into machine, not a copy; it is used only while machine is alive.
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
