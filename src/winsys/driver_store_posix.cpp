// The simulated PC's driver store: machine.json maps each published name to
// the INF's Windows path.

#include "base/text.h"
#include "winsys/driver_store.h"
#include "winsys/sim/sim.h"

namespace bm::winsys {

Result<std::string> DriverStoreINF(std::string_view name) {
  auto machine = sim::Read<sim::Machine>("machine.json");
  if (!machine) return machine.error();
  auto it = machine->DriverStore.find(ToLower(name));
  if (it == machine->DriverStore.end()) return sim::Missing();
  return it->second;
}

}  // namespace bm::winsys
