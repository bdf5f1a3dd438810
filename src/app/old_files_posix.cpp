#include <vector>

#include "app/old_files.h"
#include "base/text.h"
#include "winsys/sim.h"

namespace bm::app::oldfiles {

namespace {

// The simulated PC's volume mounted at root.
Result<winsys::sim::Volume> volumeAt(std::string_view root) {
  auto volumes = winsys::sim::Read<std::vector<winsys::sim::Volume>>("volumes.json");
  if (!volumes) return volumes.error();
  for (const winsys::sim::Volume& v : *volumes)
    for (const std::string& path : v.Paths)
      if (EqualFold(path, root)) return v;
  return winsys::sim::Missing();
}

}  // namespace

bool fixedDrive(std::string_view root) {
  // A root without a volume, or an unreadable list, counts as not fixed; 3 is DRIVE_FIXED in
  // Windows.
  auto v = volumeAt(root);
  return v && v->DriveType == 3;
}

Result<int64_t> freeToCaller(std::string_view root) {
  auto v = volumeAt(root);
  if (!v) return v.error();
  return v->Free;
}

}  // namespace bm::app::oldfiles
