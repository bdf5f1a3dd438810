#include <utility>
#include <vector>

#include "base/text.h"
#include "winsys/folders.h"
#include "winsys/sim/sim.h"
#include "winsys/sim/virtual_disk.h"
#include "winsys/virtual_disk.h"

namespace bm::winsys {

namespace {

// A disk of the simulated PC's virtual disk service.
class SimAttachedDisk : public AttachedDisk {
 public:
  SimAttachedDisk(int number, DetachFailed detach_failed)
      : number_(number), detach_failed_(std::move(detach_failed)) {}
  ~SimAttachedDisk() override {
    if (Error e = sim::DetachVirtualDisk(number_)) {
      // Without a listener nobody asked to hear of it: the disk is gone
      // either way once the simulated PC is cleared.
      if (detach_failed_) detach_failed_(number_, e);
    }
  }
  int Number() const override { return number_; }

 private:
  int number_;
  DetachFailed detach_failed_;
};

// The simulated PC's volume mounted at root.
Result<sim::Volume> volumeAt(std::string_view root) {
  auto volumes = sim::Read<std::vector<sim::Volume>>("volumes.json");
  if (!volumes) return volumes.error();
  for (const sim::Volume& v : *volumes)
    for (const std::string& path : v.Paths)
      if (EqualFold(path, root)) return v;
  return sim::Missing();
}

}  // namespace

Result<std::unique_ptr<AttachedDisk>> AttachVHDX(std::string_view path,
                                                 DetachFailed detach_failed) {
  auto number = sim::AttachVirtualDisk(path);
  if (!number) return number.error();
  return std::unique_ptr<AttachedDisk>(
      std::make_unique<SimAttachedDisk>(*number, std::move(detach_failed)));
}

bool FixedDrive(std::string_view root) {
  auto v = volumeAt(root);
  return v && v->DriveType == 3;
}

Result<int64_t> FreeToCaller(std::string_view root) {
  auto v = volumeAt(root);
  if (!v) return v.error();
  return v->Free;
}

Error MountVolume(std::string_view root, std::string_view volume) {
  return sim::MountVolume(root, volume);
}

Error PlainFolder(std::string_view dir) {
  // The simulated PC's drives compress and encrypt nothing: a folder that is
  // there is plain.
  auto details = DetailsOf(dir);
  if (!details) return details.error();
  return PlainFolderVerdict(dir, {}, {});
}

}  // namespace bm::winsys
