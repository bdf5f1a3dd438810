#include "app/start.h"
#include "winsys/sim.h"

namespace bm::app {

Website website() {
  // Tests and the demo point the simulated PC at their own website.
  if (auto machine = winsys::sim::Read<winsys::sim::Machine>("machine.json");
      machine && !machine->Website.Base.empty())
    return {machine->Website.Base, machine->Website.Pin};
  return builtWebsite();
}

}  // namespace bm::app
