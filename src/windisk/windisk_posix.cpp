// The simulated PC's disks and volumes: disks/<n>/disk.json and volumes.json
// below the folder that BRINDLEMOOR_SIM names. Without that folder every
// query fails as on a PC without such a device.

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/json.h"
#include "base/text.h"
#include "windisk/windisk.h"
#include "winsys/sim/sim.h"
#include "winsys/syserror.h"

namespace bm::windisk {

namespace sim = winsys::sim;

namespace {

namespace fs = std::filesystem;

// With no simulated PC, or a volumes.json that cannot be read, the list is empty, so a search for
// one volume finds nothing and ends in sim::Missing().
std::vector<sim::Volume> volumes() {
  if (sim::Root().empty()) return {};
  return sim::Read<std::vector<sim::Volume>>("volumes.json").value_or(std::vector<sim::Volume>{});
}

// Replies in the layouts Windows uses, so the decoding is the one Windows gets.
class SimDevice : public Device {
 public:
  static std::unique_ptr<Device> ForDisk(const sim::Disk& d) {
    auto dev = std::make_unique<SimDevice>();
    // STORAGE_DEVICE_DESCRIPTOR: a 40-byte header, then the texts it points at.
    std::vector<uint8_t> desc(40);
    le::Store<uint32_t>(desc, 0, 40);
    desc[10] = d.Removable ? 1 : 0;
    auto text = [&desc](size_t at, const std::string& s) {
      if (s.empty()) return;
      le::Store<uint32_t>(desc, at, static_cast<uint32_t>(desc.size()));
      desc.insert(desc.end(), s.begin(), s.end());
      desc.push_back(0);
    };
    text(12, d.Vendor);
    text(16, d.Product);
    text(24, d.Serial);
    le::Store<uint32_t>(desc, 28, static_cast<uint32_t>(d.Bus));
    le::Store<uint32_t>(desc, 4, static_cast<uint32_t>(desc.size()));
    dev->replies_[kStorageQueryProperty] = desc;
    // DISK_GEOMETRY_EX up to the disk size.
    std::vector<uint8_t> geometry(32);
    le::Store<uint32_t>(geometry, 20, static_cast<uint32_t>(d.Sector));
    le::Store<uint64_t>(geometry, 24, static_cast<uint64_t>(d.Size));
    dev->replies_[kDiskGetDriveGeometryEx] = geometry;
    std::vector<uint8_t> length(8);
    le::Store<uint64_t>(length, 0, static_cast<uint64_t>(d.Size));
    dev->replies_[kDiskGetLengthInfo] = length;
    // The simulated PC keeps no view of a disk's partitions to read again.
    dev->replies_[kDiskUpdateProperties] = {};
    return dev;
  }

  static std::unique_ptr<Device> ForVolume(const sim::Volume& v) {
    auto dev = std::make_unique<SimDevice>();
    // A count padded to 8 bytes, then 24 bytes per extent: disk number with padding, offset,
    // length. The second extent starts at 32, so two extents make 56 bytes.
    std::vector<uint8_t> reply(8 + 24 * v.Extents.size());
    le::Store<uint32_t>(reply, 0, static_cast<uint32_t>(v.Extents.size()));
    for (size_t i = 0; i < v.Extents.size(); i++) {
      le::Store<uint32_t>(reply, 8 + 24 * i, static_cast<uint32_t>(v.Extents[i].Disk));
      le::Store<uint64_t>(reply, 16 + 24 * i, static_cast<uint64_t>(v.Extents[i].Offset));
      le::Store<uint64_t>(reply, 24 + 24 * i, static_cast<uint64_t>(v.Extents[i].Length));
    }
    dev->replies_[kVolumeGetVolumeDiskExtents] = reply;
    return dev;
  }

  // The input is ignored: one code has one reply, whatever the request asks for in detail.
  CallResult Control(uint32_t code, std::span<const uint8_t>, std::span<uint8_t> out) override {
    auto it = replies_.find(code);
    if (it == replies_.end()) return {.Returned = 0, .Code = EINVAL};
    const std::vector<uint8_t>& reply = it->second;
    // Windows' own code for a reply that does not fit, which the caller grows on.
    if (out.size() < reply.size()) return {.Returned = 0, .Code = kErrorInsufficientBuffer};
    std::copy(reply.begin(), reply.end(), out.begin());
    return {.Returned = reply.size(), .Code = 0};
  }

 private:
  // Keyed by control code. A volume's device holds the extents alone, so a disk request sent to it
  // fails with EINVAL, as does an extents request sent to a disk.
  std::map<uint32_t, std::vector<uint8_t>> replies_;
};

class SimSystem : public System {
 public:
  Result<std::unique_ptr<Device>> Open(std::string_view path, uint32_t) override {
    if (sim::Root().empty()) return sim::Missing();
    constexpr std::string_view kDrive = "\\\\.\\PhysicalDrive";
    if (path.starts_with(kDrive)) {
      std::string number(path.substr(kDrive.size()));
      // The number becomes part of a file path, so digits alone are let through; an empty one is
      // turned away as well.
      if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        return sim::Missing();
      }
      auto disk = sim::Read<sim::Disk>("disks/" + number + "/disk.json");
      if (!disk) return disk.error();
      return SimDevice::ForDisk(*disk);
    }
    for (const sim::Volume& v : volumes()) {
      std::string_view name = v.GUID;
      // Volume names are stored with a closing backslash but opened without it, so one is taken
      // off before comparing.
      if (name.ends_with('\\')) name.remove_suffix(1);
      if (EqualFold(name, path)) return SimDevice::ForVolume(v);
    }
    return sim::Missing();
  }

  std::vector<std::string> VolumeNames() override {
    std::vector<std::string> names;
    for (const sim::Volume& v : volumes()) names.push_back(v.GUID);
    return names;
  }

  // Compares the whole name, closing backslash included, unlike Open.
  Result<std::vector<std::string>> MountPaths(std::string_view volume) override {
    for (const sim::Volume& v : volumes())
      if (EqualFold(v.GUID, volume)) return v.Paths;
    return sim::Missing();
  }

  // root may be a volume name or one of its mount paths. The pair holds the file system first,
  // then the label.
  Result<std::pair<std::string, std::string>> Information(std::string_view root) override {
    for (const sim::Volume& v : volumes()) {
      bool match = EqualFold(v.GUID, root);
      for (const std::string& p : v.Paths) match = match || EqualFold(p, root);
      if (!match) continue;
      // A raw volume has no file system to describe.
      if (v.FS.empty()) return winsys::SystemError(EINVAL);
      return std::pair(v.FS, v.Label);
    }
    return sim::Missing();
  }

  Result<std::string> PathRoot(std::string_view path) override {
    auto held = sim::VolumeOf(volumes(), path);
    if (!held.volume) return sim::Missing();
    return held.mount;
  }

  Result<std::string> NameOfMountPoint(std::string_view root) override {
    for (const sim::Volume& v : volumes())
      for (const std::string& m : v.Paths)
        if (EqualFold(m, root)) return v.GUID;
    return sim::Missing();
  }

  Result<std::string> WindowsDirectory() override {
    if (sim::Root().empty()) return sim::Missing();
    // Fixed, so the volume mounted at C: counts as the one Windows runs from.
    return std::string("C:\\Windows");
  }

  Result<std::string> ProgramPath() override {
    if (sim::Root().empty()) return sim::Missing();
    auto m = sim::Read<sim::Machine>("machine.json");
    if (!m) return m.error();
    if (m->Program.empty()) return sim::Missing();
    return m->Program;
  }

  uint32_t LogicalDrives() override {
    // Bit 0 stands for A, so a folder named C sets bit 2, the value 4. Other names, lower-case
    // letters included, are passed over, and a drives folder that cannot be opened gives 0.
    uint32_t bits = 0;
    std::error_code ec;
    if (sim::Root().empty()) return 0;
    for (const auto& entry : fs::directory_iterator(sim::Root() / "drives", ec)) {
      std::string name = entry.path().filename().string();
      if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z' && entry.is_directory(ec)) {
        bits |= 1u << (name[0] - 'A');
      }
    }
    return bits;
  }

  bool Exists(std::string_view path) override {
    fs::path host = sim::HostPath(path);
    struct stat st;
    // lstat looks at a link itself, so a link whose target is gone still exists. An empty host
    // path counts as absent.
    return !host.empty() && ::lstat(host.c_str(), &st) == 0;
  }

  // Windows' own answer for a missing name, as the decisions above it expect.
  uint32_t FindFile(std::string_view path) override {
    return Exists(path) ? 0 : kErrorFileNotFound;
  }
};

}  // namespace

System& DefaultSystem() {
  static SimSystem sys;
  return sys;
}

}  // namespace bm::windisk
