/*
 * Reads and writes the whole volume list through the simulator, reducing its errors to an empty
 * list or false.
 */
#include "sim_volumes.h"

namespace bm::fakes {

namespace sim = winsys::sim;

std::vector<sim::Volume> LoadVolumes() {
  auto list = sim::Read<std::vector<sim::Volume>>("volumes.json");
  return list ? *list : std::vector<sim::Volume>{};
}

bool SaveVolumes(const std::vector<sim::Volume>& list) { return sim::WriteVolumes(list).ok(); }

}  // namespace bm::fakes
