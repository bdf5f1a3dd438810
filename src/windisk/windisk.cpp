#include "windisk/windisk.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/endian.h"
#include "base/text.h"
#include "usbstick/stick.h"
#include "winsys/syserror.h"

namespace bm::windisk {

namespace {

// Indexed by the bus type number in the device descriptor, so the order is fixed: 7 must stay
// "USB", the text USBDisks compares against. Type 0 has an empty name, the same result BusName
// gives for 20 and above.
constexpr std::array<std::string_view, 20> kBusNames = {"",
                                                        "SCSI",
                                                        "ATAPI",
                                                        "ATA",
                                                        "IEEE 1394",
                                                        "SSA",
                                                        "Fibre",
                                                        "USB",
                                                        "RAID",
                                                        "iSCSI",
                                                        "SAS",
                                                        "SATA",
                                                        "SD",
                                                        "MMC",
                                                        "Virtual",
                                                        "File-backed virtual",
                                                        "Storage Spaces",
                                                        "NVMe",
                                                        "SCM",
                                                        "UFS"};

// Volume names come with a trailing backslash, which makes Windows open the root directory of the
// volume. Without it the path names the volume device, which is what takes the extents request.
std::string_view stripBackslash(std::string_view s) {
  if (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string BusName(uint32_t value) {
  return value < kBusNames.size() ? std::string(kBusNames[value]) : std::string();
}

std::string CString(std::span<const uint8_t> reply, uint32_t offset) {
  if (offset == 0 || offset >= reply.size()) return {};
  auto text = reply.subspan(offset);
  // Without a closing zero, find returns the end of the reply, so the text stops there and is
  // never read past the buffer.
  auto end = std::find(text.begin(), text.end(), uint8_t{0});
  return std::string(
      TrimSpace(std::string_view(reinterpret_cast<const char*>(text.data()), end - text.begin())));
}

void ReadDescriptor(std::span<const uint8_t> reply, usbstick::Disk& disk) {
  // The last field read is the four bytes at 28, so 32 bytes cover every fixed field. The text
  // offsets are checked separately in CString.
  if (reply.size() < 32) return;
  std::string model = CString(reply, le::Load<uint32_t>(reply, 12)) + " " +
                      CString(reply, le::Load<uint32_t>(reply, 16));
  // Trimming again drops the joining space when either half is missing: "" and "Flash" give "
  // Flash", stored as "Flash".
  disk.Model = std::string(TrimSpace(model));
  disk.Serial = CString(reply, le::Load<uint32_t>(reply, 24));
  disk.Bus = BusName(le::Load<uint32_t>(reply, 28));
  disk.Removable = reply[10] != 0;
}

void ReadGeometry(std::span<const uint8_t> reply, usbstick::Disk& disk) {
  if (reply.size() < 32) return;
  disk.SectorSize = le::Load<uint32_t>(reply, 20);
  disk.Size = le::Load<int64_t>(reply, 24);
}

void ReadLength(std::span<const uint8_t> reply, usbstick::Disk& disk) {
  if (reply.size() < 8) return;
  disk.Size = le::Load<int64_t>(reply, 0);
}

Result<std::vector<Extent>> ReadExtents(std::span<const uint8_t> reply) {
  if (reply.size() < 8) return Error::New("short disk extents reply");
  std::vector<Extent> extents;
  uint32_t count = le::Load<uint32_t>(reply, 0);
  for (uint32_t i = 0; i < count; i++) {
    // Entries follow an 8-byte header and take 24 bytes each: the disk number, four bytes of
    // padding, then offset and length. Entry 1 therefore starts at 32.
    size_t at = 8 + size_t{24} * i;
    // The count is checked against the bytes at hand. A count of 3 in a 60-byte reply gives two
    // extents, since the third would need 80 bytes.
    if (reply.size() < at + 24) break;
    extents.push_back({static_cast<int>(le::Load<uint32_t>(reply, at)),
                       le::Load<int64_t>(reply, at + 8), le::Load<int64_t>(reply, at + 16)});
  }
  return extents;
}

Result<std::unique_ptr<Device>> OpenDevice(std::string_view path, uint32_t access, System& sys) {
  auto dev = sys.Open(path, access);
  if (!dev) return Wrapf(dev.error(), "opening {}: {}", path, dev.error());
  return std::move(*dev);
}

Result<std::vector<uint8_t>> IOCTL(Device& device, uint32_t code, std::span<const uint8_t> input,
                                   size_t size) {
  std::vector<uint8_t> buf(size);
  for (;;) {
    CallResult r = device.Control(code, input, buf);
    if (r.Code == 0) {
      buf.resize(std::min(r.Returned, buf.size()));
      return buf;
    }
    bool more = r.Code == kErrorInsufficientBuffer || r.Code == kErrorMoreData;
    // An empty buffer must stop here because four times zero is still zero and the loop would not
    // end. Starting from 256 bytes, nine growths reach exactly 64 MiB, and that attempt is the
    // last.
    if (!more || buf.empty() || buf.size() >= kMaxReply) {
      return winsys::SystemError(r.Code);
    }
    buf.assign(buf.size() * 4, 0);
  }
}

Result<std::string> VolumePathRoot(std::string_view path, System& sys) {
  auto root = sys.PathRoot(path);
  if (!root) return Wrapf(root.error(), "finding volume of {}: {}", path, root.error());
  return root;
}

Result<std::string> VolumeGUIDPath(std::string_view path, System& sys) {
  auto root = VolumePathRoot(path, sys);
  if (!root) return root;
  auto name = sys.NameOfMountPoint(*root);
  if (!name) return Wrapf(name.error(), "finding volume name of {}: {}", *root, name.error());
  return name;
}

Result<std::pair<std::string, std::string>> FileSystemOf(std::string_view root, System& sys) {
  return sys.Information(root);
}

Result<std::vector<Extent>> VolumeDiskExtents(std::string_view volume, System& sys) {
  // Access 0 asks for neither reading nor writing, which is enough to query the volume's extents.
  auto dev = OpenDevice(stripBackslash(volume), 0, sys);
  if (!dev) return dev.error();
  auto reply = IOCTL(**dev, kVolumeGetVolumeDiskExtents, {}, 256);
  if (!reply) return reply.error();
  return ReadExtents(*reply);
}

std::vector<std::string> VolumeMountPaths(std::string_view volume, System& sys) {
  auto paths = sys.MountPaths(volume);
  if (!paths) return {};
  std::vector<std::string> out;
  for (auto& p : *paths)
    if (!p.empty()) out.push_back(std::move(p));
  std::sort(out.begin(), out.end());
  return out;
}

Touching VolumesTouching(int disk, System& sys) {
  Touching t;
  for (const std::string& name : sys.VolumeNames()) {
    auto extents = VolumeDiskExtents(name, sys);
    if (!extents) continue;
    auto on = [disk](const Extent& e) { return e.Disk == disk; };
    // This also drops a volume with no extents, so the all_of test below never passes on an empty
    // list.
    if (std::none_of(extents->begin(), extents->end(), on)) continue;
    Volume v{.GUIDPath = name, .Label = {}, .FileSystem = {}, .Paths = VolumeMountPaths(name, sys)};
    // A volume whose information cannot be read, such as an unformatted one, is still listed, with
    // both texts empty.
    if (auto info = FileSystemOf(name, sys)) {
      v.FileSystem = info->first;
      v.Label = info->second;
    }
    t.Volumes.push_back(std::move(v));
    // Extents on disks 1 and 2 list the volume for disk 1 and set Spans, as one of them lies
    // elsewhere.
    if (!std::all_of(extents->begin(), extents->end(), on)) t.Spans = true;
  }
  return t;
}

Result<Probed> Probe(int disk, System& sys) {
  auto dev = OpenDevice("\\\\.\\PhysicalDrive" + std::to_string(disk), kGenericRead, sys);
  if (!dev) return dev.error();
  Probed p;
  p.Disk.Number = disk;
  // StorageDeviceProperty, PropertyStandardQuery, no parameter bytes.
  const std::array<uint8_t, 12> query{};
  // Only a failed open fails the probe. A request that fails leaves its fields at their defaults.
  if (auto r = IOCTL(**dev, kStorageQueryProperty, query, 1024)) ReadDescriptor(*r, p.Disk);
  if (auto r = IOCTL(**dev, kDiskGetDriveGeometryEx, {}, 256)) ReadGeometry(*r, p.Disk);
  // Must come after the geometry request, as both set Size and the length reported here is to win.
  if (auto r = IOCTL(**dev, kDiskGetLengthInfo, {}, 8)) ReadLength(*r, p.Disk);
  // Closes the disk now, so that it is not held open while the volumes are walked.
  dev->reset();
  Touching t = VolumesTouching(disk, sys);
  for (Volume& v : t.Volumes) {
    p.Disk.Volumes.push_back({.Label = std::move(v.Label),
                              .FileSystem = std::move(v.FileSystem),
                              .Paths = std::move(v.Paths)});
  }
  p.Spans = t.Spans;
  return p;
}

std::set<int> DisksHolding(const std::vector<std::string>& paths, System& sys) {
  std::set<int> disks;
  std::set<std::string> volumes;  // asked already: most paths lie on the same volume
  for (const std::string& path : paths) {
    auto name = VolumeGUIDPath(path, sys);
    if (!name || !volumes.insert(*name).second) continue;
    auto extents = VolumeDiskExtents(*name, sys);
    if (!extents) continue;
    for (const Extent& e : *extents) disks.insert(e.Disk);
  }
  return disks;
}

bool FileThere(uint32_t code) { return code == 0 || code == kErrorSharingViolation; }

std::set<int> Protected(const std::vector<std::string>& extra, System& sys) {
  std::vector<std::string> paths;
  if (auto dir = sys.WindowsDirectory()) paths.push_back(*dir);
  if (auto self = sys.ProgramPath()) paths.push_back(*self);
  paths.insert(paths.end(), extra.begin(), extra.end());
  uint32_t drives = sys.LogicalDrives();
  for (int letter = 0; letter < 26; letter++) {
    if (!(drives >> letter & 1)) continue;
    std::string root = std::string(1, static_cast<char>('A' + letter)) + ":\\";
    for (const char* file : {"pagefile.sys", "swapfile.sys", "hiberfil.sys"}) {
      if (FileThere(sys.FindFile(root + file))) {
        paths.push_back(root);
        break;
      }
    }
  }
  return DisksHolding(paths, sys);
}

std::vector<usbstick::Disk> USBDisks(int64_t need, const std::vector<std::string>& extra,
                                     System& sys) {
  std::set<int> protect = Protected(extra, sys);
  std::vector<usbstick::Disk> out;
  for (int n = 0; n < 64; n++) {
    auto p = Probe(n, sys);
    // Disk numbers can have gaps, so a number that does not open is skipped and the search goes
    // on.
    if (!p || p->Disk.Bus != "USB") continue;
    usbstick::Disk& d = p->Disk;
    // Set before Check is called, so that the check sees it. A refused disk stays in the list with
    // its reason, and Check's reason takes precedence over the spanning one.
    d.System = protect.contains(n);
    if (Error e = usbstick::Check(need, d)) {
      d.Refused = e.text();
    } else if (p->Spans) {
      d.Refused = "a volume on it spans other disks";
    }
    d.ID = usbstick::Fingerprint(d);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace bm::windisk
