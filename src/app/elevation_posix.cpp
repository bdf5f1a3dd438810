#include "app/desktop.h"
#include "winsys/sim/sim.h"

namespace bm::app {

bool processElevated() {
  auto machine = winsys::sim::Read<winsys::sim::Machine>("machine.json");
  return machine && machine->Elevated;
}

}  // namespace bm::app
