#pragma once
// Physical disks and volumes: which disk a path lives on, what a disk is, which
// disks must never be touched and which USB disks could become a stick.
//
// The answers are composed here from a few operating-system primitives (class
// System), so the decoding of the device replies and the rules built on them
// run the same in both builds; each build has a default System.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "usbstick/disk.h"

namespace bm::windisk {

// Device requests and the reply sizes they start with.
inline constexpr uint32_t kStorageQueryProperty = 0x2D1400;
inline constexpr uint32_t kDiskGetDriveGeometryEx = 0x700A0;
inline constexpr uint32_t kDiskGetLengthInfo = 0x7405C;
inline constexpr uint32_t kVolumeGetVolumeDiskExtents = 0x560000;
// Has the system read a disk's partition table again; no input, no reply.
inline constexpr uint32_t kDiskUpdateProperties = 0x70140;

// The system's error codes that ask for a larger reply buffer.
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorMoreData = 234;
// The system's answers to a file lookup that say the file is missing, and
// that it is held open without sharing.
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorSharingViolation = 32;
// Reply buffers grow only while they are below this.
inline constexpr size_t kMaxReply = size_t{64} << 20;

inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;

// One run of a volume on a disk.
struct Extent {
  int Disk = 0;
  int64_t Offset = 0;
  int64_t Length = 0;

  bool operator==(const Extent&) const = default;
};

// A volume with the name Windows knows it by.
struct Volume {
  std::string GUIDPath;  // \\?\Volume{...}\ with its trailing backslash
  std::string Label;
  std::string FileSystem;
  std::vector<std::string> Paths;  // sorted by byte value
};

// What one device request did: the bytes written into the reply buffer, or
// the system's error code (0 on success).
struct CallResult {
  size_t Returned = 0;
  uint32_t Code = 0;
};

// An open device or volume, closed when the object goes.
class Device {
 public:
  virtual ~Device() = default;
  // One request; the reply goes into out.
  virtual CallResult Control(uint32_t code, std::span<const uint8_t> input,
                             std::span<uint8_t> out) = 0;
};

// The operating system's volume and device functions. Errors are the system's
// own (its message text), without context; the free functions below add it.
class System {
 public:
  virtual ~System() = default;
  virtual Result<std::unique_ptr<Device>> Open(std::string_view path, uint32_t access) = 0;
  // Every volume name, in the system's order; empty when none can be listed.
  virtual std::vector<std::string> VolumeNames() = 0;
  // The mount points of a volume name, in any order.
  virtual Result<std::vector<std::string>> MountPaths(std::string_view volume) = 0;
  // (file system, label) of the volume at a root or volume name.
  virtual Result<std::pair<std::string, std::string>> Information(std::string_view root) = 0;
  // The mount point of the volume holding path.
  virtual Result<std::string> PathRoot(std::string_view path) = 0;
  // The volume name of a mount point.
  virtual Result<std::string> NameOfMountPoint(std::string_view root) = 0;
  virtual Result<std::string> WindowsDirectory() = 0;
  virtual Result<std::string> ProgramPath() = 0;
  // Bit 0 stands for A:, bit 25 for Z:.
  virtual uint32_t LogicalDrives() = 0;
  // Whether a file exists at path, without following links.
  virtual bool Exists(std::string_view path) = 0;
  // Looks for the name at path in its folder's listing, which opens neither
  // the file nor what a link names: 0 when it is listed, else the system's
  // error code.
  virtual uint32_t FindFile(std::string_view path) = 0;
};

// This build's system: Windows itself, or the simulated PC on Linux.
System& DefaultSystem();

// The name of a storage bus type; empty for values we do not know.
std::string BusName(uint32_t value);

// The zero-ended text at offset in a reply, trimmed; empty when offset is 0 or
// lies outside the reply.
std::string CString(std::span<const uint8_t> reply, uint32_t offset);

// The facts of the three disk replies, written into disk; a reply that is too
// short leaves its fields as they are.
void ReadDescriptor(std::span<const uint8_t> reply, usbstick::Disk& disk);
void ReadGeometry(std::span<const uint8_t> reply, usbstick::Disk& disk);
void ReadLength(std::span<const uint8_t> reply, usbstick::Disk& disk);
// The whole extents of an extents reply.
Result<std::vector<Extent>> ReadExtents(std::span<const uint8_t> reply);

// Opens a device or volume path; "opening %s: %w".
Result<std::unique_ptr<Device>> OpenDevice(std::string_view path, uint32_t access,
                                           System& sys = DefaultSystem());

// One request, its buffer starting at size bytes and growing fourfold while
// the device asks for more; the reply bytes, or the plain system error.
Result<std::vector<uint8_t>> IOCTL(Device& device, uint32_t code, std::span<const uint8_t> input,
                                   size_t size);

Result<std::string> VolumePathRoot(std::string_view path, System& sys = DefaultSystem());
Result<std::string> VolumeGUIDPath(std::string_view path, System& sys = DefaultSystem());
// (file system, label).
Result<std::pair<std::string, std::string>> FileSystemOf(std::string_view root,
                                                         System& sys = DefaultSystem());
Result<std::vector<Extent>> VolumeDiskExtents(std::string_view volume,
                                              System& sys = DefaultSystem());
// Sorted; empty when they cannot be read.
std::vector<std::string> VolumeMountPaths(std::string_view volume, System& sys = DefaultSystem());

struct Touching {
  std::vector<Volume> Volumes;
  bool Spans = false;  // one of them also lies on another disk
};
// Every volume with an extent on disk, in the system's order.
Touching VolumesTouching(int disk, System& sys = DefaultSystem());

struct Probed {
  usbstick::Disk Disk;
  bool Spans = false;
};
// What disk number disk is; an error when it cannot be opened.
Result<Probed> Probe(int disk, System& sys = DefaultSystem());

// The disks that hold the volumes of these paths. A path on no volume of a
// disk (a network share, a disk in memory) adds none.
std::set<int> DisksHolding(const std::vector<std::string>& paths, System& sys = DefaultSystem());

// Whether a lookup's answer (FindFile's) says the file is there. A file held
// open without sharing, as Windows holds its page, swap and hibernation files,
// is there even where an answer could only say that it is in use.
bool FileThere(uint32_t code);

// The disks holding Windows, this program, the page files and the extra paths.
std::set<int> Protected(const std::vector<std::string>& extra, System& sys = DefaultSystem());

// The USB disks among numbers 0 to 63 with ID, System and Refused set; need is
// the room a stick must have (0 for none).
std::vector<usbstick::Disk> USBDisks(int64_t need, const std::vector<std::string>& extra,
                                     System& sys = DefaultSystem());

}  // namespace bm::windisk
