#pragma once
// The simulated PC's volumes.json as the fakes change it: they attach and
// detach disk images and lay out disks, each taking the first free letter.

#include <string>
#include <vector>

#include "winsys/sim/sim.h"

namespace bm::fakes {

// The volumes of volumes.json; none when it is missing or damaged.
std::vector<winsys::sim::Volume> LoadVolumes();
// Replaces volumes.json; false when it cannot be written.
bool SaveVolumes(const std::vector<winsys::sim::Volume>& list);

// The simulated PC's own letter rules, which its virtual disk service follows too.
using winsys::sim::DriveLetter;
using winsys::sim::FreeLetter;

}  // namespace bm::fakes
