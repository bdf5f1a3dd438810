#include <vector>

#include "app/oldfiles/letters.h"
#include "app/oldfiles/room.h"
#include "app/oldfiles/vdisk.h"
#include "app/program_log.h"
#include "base/text.h"
#include "winsys/sim.h"
#include "winsys/sim_virtual_disk.h"

namespace bm::app {

namespace {

// A disk of the simulated PC's virtual disk service.
class SimAttachedDisk : public AttachedDisk {
 public:
  explicit SimAttachedDisk(int number) : number_(number) {}
  ~SimAttachedDisk() override {
    if (Error e = winsys::sim::DetachVirtualDisk(number_))
      programLog().Printf("old files: detaching disk {}: {}", number_, e.text());
  }
  int number() const override { return number_; }

 private:
  int number_;
};

}  // namespace

Result<std::unique_ptr<AttachedDisk>> attachVHDX(std::string_view path) {
  auto number = winsys::sim::AttachVirtualDisk(path);
  if (!number) return number.error();
  return std::unique_ptr<AttachedDisk>(std::make_unique<SimAttachedDisk>(*number));
}

}  // namespace bm::app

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
  auto v = volumeAt(root);
  return v && v->DriveType == 3;
}

Result<int64_t> freeToCaller(std::string_view root) {
  auto v = volumeAt(root);
  if (!v) return v.error();
  return v->Free;
}

Error mountVolume(std::string_view root, std::string_view volume) {
  return winsys::sim::MountVolume(root, volume);
}

}  // namespace bm::app::oldfiles
