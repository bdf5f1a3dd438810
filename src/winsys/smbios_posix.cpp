// The simulated PC's firmware table: the bytes in its machine.json.

#include "base/base64.h"
#include "winsys/sim/sim.h"
#include "winsys/smbios.h"

namespace bm::winsys {

SysInfo SMBIOSSystem() {
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return {};
  auto raw = base64::Decode(machine->SMBIOS);
  if (!raw) return {};
  return ParseSMBIOS(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

}  // namespace bm::winsys
