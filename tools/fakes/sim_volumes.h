#pragma once
// The simulated PC's volumes.json as the fakes change it: they attach and
// detach disk images and lay out disks, each taking the first free letter.

#include <optional>
#include <string>
#include <vector>

#include "winsys/sim.h"

namespace bm::fakes {

// The volumes of volumes.json; none when it is missing or damaged.
std::vector<winsys::sim::Volume> LoadVolumes();
// Replaces volumes.json; false when it cannot be written.
bool SaveVolumes(const std::vector<winsys::sim::Volume>& list);

// The volume's first drive letter ("E"), or empty.
std::string DriveLetter(const winsys::sim::Volume& v);
// The first letter from D that neither a volume nor a drive folder uses.
std::optional<char> FreeLetter(const std::vector<winsys::sim::Volume>& list);

}  // namespace bm::fakes
