#include "windisk/windisk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "usbstick/stick.h"
#include "winsys/syserror.h"

#ifdef _WIN32
#include "base/utf16.h"
#include "base/win/windows.h"
#endif

namespace bm::windisk {
namespace {

using Bytes = std::vector<uint8_t>;

// The code the fakes fail with when a test has not set up what was asked for.
constexpr uint32_t kNotFound = 2;

// Writes the low 32 bits of v, lowest byte first, and grows b with zero bytes where it is too
// short. The wide parameter lets put64 and size() values come in without a cast.
void put32(Bytes& b, size_t at, uint64_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The low half goes first. For 5 << 40 the low half is 0 and the high half is 5 << 8, or 1280.
void put64(Bytes& b, size_t at, uint64_t v) {
  put32(b, at, v);
  put32(b, at + 4, v >> 32);
}

// The defaults describe a removable stick, as bus 7 is USB.
struct Texts {
  std::string vendor, product, serial;
  uint32_t bus = 7;
  bool removable = true;
};

// A storage descriptor as a device writes it: a 40-byte header, then the texts.
Bytes Descriptor(const Texts& t) {
  Bytes b(40);
  b[10] = t.removable ? 1 : 0;
  auto text = [&b](size_t at, const std::string& s) {
    if (s.empty()) return;
    // The offset has to be taken before the text is appended, while b.size() is still the place
    // where it will start. The texts "V", "P" and "S" land at 40, 42 and 44.
    put32(b, at, b.size());
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  text(12, t.vendor);
  text(16, t.product);
  text(24, t.serial);
  put32(b, 28, t.bus);
  return b;
}

// The size fills bytes 24 to 31, so a reply cut to 31 bytes has lost the last byte of it.
Bytes Geometry(uint32_t sector, int64_t size) {
  Bytes b(32);
  put32(b, 20, sector);
  put64(b, 24, static_cast<uint64_t>(size));
  return b;
}

Bytes Length(int64_t size) {
  // Starts empty; put64 grows it to the 8 bytes of the reply.
  Bytes b;
  put64(b, 0, static_cast<uint64_t>(size));
  return b;
}

Bytes ExtentsReply(const std::vector<Extent>& extents) {
  // The 8 bytes for the count and its padding are there even without extents, so an empty list
  // still makes a valid reply.
  Bytes b(8);
  put32(b, 0, extents.size());
  for (size_t i = 0; i < extents.size(); i++) {
    put32(b, 8 + 24 * i, static_cast<uint32_t>(extents[i].Disk));
    put64(b, 16 + 24 * i, static_cast<uint64_t>(extents[i].Offset));
    put64(b, 24 + 24 * i, static_cast<uint64_t>(extents[i].Length));
  }
  return b;
}

// Expected errors are built from the system's own message, so the tests do not depend on the
// wording a platform uses.
std::string Message(uint32_t code) { return winsys::SystemMessage(code); }

// Answers with captured replies; a reply that does not fit asks for more.
class FakeDevice : public Device {
 public:
  explicit FakeDevice(std::map<uint32_t, Bytes> replies) : replies_(std::move(replies)) {}
  CallResult Control(uint32_t code, std::span<const uint8_t>, std::span<uint8_t> out) override {
    auto it = replies_.find(code);
    // Code 1 is not one of the two codes that make IOCTL try a larger buffer, so a request without
    // a reply fails at once.
    if (it == replies_.end()) return {.Returned = 0, .Code = 1};
    if (out.size() < it->second.size()) return {.Returned = 0, .Code = kErrorInsufficientBuffer};
    std::copy(it->second.begin(), it->second.end(), out.begin());
    return {.Returned = it->second.size(), .Code = 0};
  }

 private:
  std::map<uint32_t, Bytes> replies_;
};

// A scripted PC. Paths map to roots, roots to volume names, names to extents.
class FakeSystem : public System {
 public:
  std::map<std::string, std::map<uint32_t, Bytes>> devices;
  std::vector<std::string> volumeNames;
  std::map<std::string, std::vector<std::string>> mounts;
  std::map<std::string, std::pair<std::string, std::string>> info;
  std::map<std::string, std::string> roots;
  std::map<std::string, std::string> names;
  std::optional<std::string> windows, program;
  uint32_t drives = 0;
  std::set<std::string> files;
  std::map<std::string, uint32_t> answers;  // what a lookup says where files do not

  // Adding the same number again replaces the disk. The size goes into both the geometry and the
  // length reply; a test that wants them to differ overwrites one afterwards.
  void AddDisk(int n, const Texts& t, int64_t size, uint32_t sector = 512) {
    devices["\\\\.\\PhysicalDrive" + std::to_string(n)] = {
        {kStorageQueryProperty, Descriptor(t)},
        {kDiskGetDriveGeometryEx, Geometry(sector, size)},
        {kDiskGetLengthInfo, Length(size)}};
  }
  // guid ends with a backslash; its device is opened without it.
  void AddVolume(const std::string& guid, const std::vector<Extent>& extents,
                 const std::vector<std::string>& paths = {}, const std::string& fs = "",
                 const std::string& label = "") {
    volumeNames.push_back(guid);
    // The last character is cut off unseen, so guid must really end with the backslash.
    devices[guid.substr(0, guid.size() - 1)] = {
        {kVolumeGetVolumeDiskExtents, ExtentsReply(extents)}};
    mounts[guid] = paths;
    // Without a file system there is no entry, so Information fails as for a raw volume, and a
    // label given along with it is lost.
    if (!fs.empty()) info[guid] = {fs, label};
    for (const std::string& p : paths) names[p] = guid;
  }

  Result<std::unique_ptr<Device>> Open(std::string_view path, uint32_t) override {
    auto it = devices.find(std::string(path));
    if (it == devices.end()) return Error::New(Message(kNotFound));
    return std::unique_ptr<Device>(std::make_unique<FakeDevice>(it->second));
  }
  std::vector<std::string> VolumeNames() override { return volumeNames; }
  Result<std::vector<std::string>> MountPaths(std::string_view volume) override {
    return lookup(mounts, volume);
  }
  Result<std::pair<std::string, std::string>> Information(std::string_view root) override {
    return lookup(info, root);
  }
  Result<std::string> PathRoot(std::string_view path) override { return lookup(roots, path); }
  Result<std::string> NameOfMountPoint(std::string_view root) override {
    return lookup(names, root);
  }
  Result<std::string> WindowsDirectory() override { return optional(windows); }
  Result<std::string> ProgramPath() override { return optional(program); }
  uint32_t LogicalDrives() override { return drives; }
  bool Exists(std::string_view path) override { return files.contains(std::string(path)); }
  uint32_t FindFile(std::string_view path) override {
    auto it = answers.find(std::string(path));
    if (it != answers.end()) return it->second;
    return Exists(path) ? 0 : kErrorFileNotFound;
  }

 private:
  template <class T>
  static Result<T> lookup(const std::map<std::string, T>& m, std::string_view key) {
    auto it = m.find(std::string(key));
    if (it == m.end()) return Error::New(Message(kNotFound));
    return it->second;
  }
  static Result<std::string> optional(const std::optional<std::string>& v) {
    if (!v) return Error::New(Message(kNotFound));
    return *v;
  }
};

TEST(WindiskDecode, BusNames) {
  // Numbers without a name give an empty string rather than an error, be it 0, the first one past
  // UFS or the largest value.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, ""},      {1, "SCSI"}, {7, "USB"}, {11, "SATA"},    {15, "File-backed virtual"},
      {17, "NVMe"}, {19, "UFS"}, {20, ""},   {0xFFFFFFFF, ""}};
  for (const auto& [value, name] : cases) EXPECT_EQ(BusName(value), name) << value;
}

TEST(WindiskDecode, CString) {
  // The length is spelled out because the zero byte at offset 9 would otherwise end the text;
  // "tail" fills 10 to 13.
  const std::string raw("x  Flash \0tail", 14);
  const Bytes reply(raw.begin(), raw.end());
  EXPECT_EQ(CString(reply, 0), "");       // offset 0 means no text
  EXPECT_EQ(CString(reply, 1), "Flash");  // trimmed, up to the zero byte
  EXPECT_EQ(CString(reply, 10), "tail");  // no zero byte: to the end
  EXPECT_EQ(CString(reply, 14), "");      // at the end
  EXPECT_EQ(CString(reply, 1000), "");    // past the end
  EXPECT_EQ(CString(reply, 9), "");       // the zero byte itself
}

TEST(WindiskDecode, Descriptor) {
  usbstick::Disk d;
  // Each text is trimmed before vendor and product are joined, so exactly one blank stands between
  // them.
  ReadDescriptor(Descriptor({" Generic ", " Flash Disk ", " 0123 ", 7, true}), d);
  EXPECT_EQ(d.Model, "Generic Flash Disk");
  EXPECT_EQ(d.Serial, "0123");
  EXPECT_EQ(d.Bus, "USB");
  EXPECT_TRUE(d.Removable);

  // No vendor text: the product alone, with no blank in front.
  usbstick::Disk p;
  ReadDescriptor(Descriptor({"", "Ultra", "", 17, false}), p);
  EXPECT_EQ(p.Model, "Ultra");
  EXPECT_EQ(p.Serial, "");
  EXPECT_EQ(p.Bus, "NVMe");
  EXPECT_FALSE(p.Removable);

  // Shorter than the fixed part: nothing is read.
  Bytes whole = Descriptor({"V", "P", "S", 7, true});
  usbstick::Disk s;
  // The bus number fills bytes 28 to 31, so 31 bytes cut it short. The removable flag at byte 10
  // is still there, yet it must stay unread too.
  ReadDescriptor(std::span(whole).first(31), s);
  EXPECT_EQ(s.Model, "");
  EXPECT_EQ(s.Bus, "");
  EXPECT_FALSE(s.Removable);
}

TEST(WindiskDecode, GeometryAndLength) {
  usbstick::Disk d;
  ReadGeometry(Geometry(4096, 1000), d);
  EXPECT_EQ(d.SectorSize, 4096);
  EXPECT_EQ(d.Size, 1000);
  ReadLength(Length(int64_t{5} << 40), d);
  EXPECT_EQ(d.Size, int64_t{5} << 40);
  usbstick::Disk shortReplies;
  const Bytes geometry = Geometry(512, 7), length = Length(7);
  ReadGeometry(std::span(geometry).first(31), shortReplies);
  ReadLength(std::span(length).first(7), shortReplies);
  EXPECT_EQ(shortReplies.SectorSize, 0);
  EXPECT_EQ(shortReplies.Size, 0);
}

TEST(WindiskDecode, Extents) {
  // The first length, 9 << 30, does not fit in 32 bits; the second extent shows that entries are
  // read 24 bytes apart.
  const std::vector<Extent> two = {{3, 1 << 20, int64_t{9} << 30}, {5, 4096, 123}};
  auto got = ReadExtents(ExtentsReply(two));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, two);

  // The count claims three; the third is cut off one byte short.
  Bytes claims = ExtentsReply({two[0], two[1], {7, 1, 1}});
  put32(claims, 0, 3);
  // Three extents take 8 + 3 * 24 = 80 bytes. With 79 left, only two are whole, and those two are
  // kept.
  claims.pop_back();
  got = ReadExtents(claims);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, two);
  // A count of 1000 would need 24008 bytes. The decoder has to go by the bytes present, not by the
  // count.
  put32(claims, 0, 1000);
  got = ReadExtents(claims);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, two);

  // Seven bytes cannot hold the 8-byte head, which is an error; eight zero bytes are a count of 0,
  // which is a valid empty list.
  EXPECT_EQ(ReadExtents(Bytes(7)).error().text(), "short disk extents reply");
  got = ReadExtents(Bytes(8));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

// Asks for more until the buffer holds need bytes; records each buffer size.
class Growing : public Device {
 public:
  // code is what a buffer that is too small fails with, so a test can try codes that ask for more
  // as well as others. need must be at least 1, since the last needed byte is written.
  Growing(size_t need, uint32_t code) : need_(need), code_(code) {}
  std::vector<size_t> sizes;
  CallResult Control(uint32_t, std::span<const uint8_t>, std::span<uint8_t> out) override {
    sizes.push_back(out.size());
    if (out.size() < need_) return {.Returned = 0, .Code = code_};
    // Marks the last byte, so a test can see that the end of the grown buffer comes back.
    out[need_ - 1] = 0xAB;
    return {.Returned = need_, .Code = 0};
  }

 private:
  size_t need_;
  uint32_t code_;
};

TEST(WindiskIOCTL, GrowsFourfoldUpTo64MiB) {
  // Four times as much at each step: 1024 * 4^8 is 64 MiB, reached at the ninth call.
  const std::vector<size_t> steps = {1024,    4096,    16384,    65536,   262144,
                                     1 << 20, 4 << 20, 16 << 20, 64 << 20};
  for (uint32_t code : {kErrorInsufficientBuffer, kErrorMoreData}) {
    Growing dev(kMaxReply, code);
    auto reply = IOCTL(dev, kStorageQueryProperty, {}, 1024);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->size(), kMaxReply);
    EXPECT_EQ(reply->back(), 0xAB);
    EXPECT_EQ(dev.sizes, steps);
  }

  // Still too small at 64 MiB: the plain system error, no further call.
  Growing big(kMaxReply + 1, kErrorMoreData);
  auto reply = IOCTL(big, kStorageQueryProperty, {}, 1024);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), Message(kErrorMoreData));
  EXPECT_EQ(big.sizes, steps);
}

TEST(WindiskIOCTL, OtherFailuresAndEmptyBuffers) {
  // Code 5 does not ask for more room, so the one call with 8 bytes is the only one, although the
  // device would need 100.
  Growing denied(100, 5);
  auto reply = IOCTL(denied, kDiskGetLengthInfo, {}, 8);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), Message(5));
  EXPECT_EQ(denied.sizes, std::vector<size_t>{8});

  // No buffer at all is never grown.
  Growing none(1, kErrorInsufficientBuffer);
  // Four times zero is still zero, so growing an empty buffer would repeat the same call.
  EXPECT_FALSE(IOCTL(none, kDiskGetLengthInfo, {}, 0));
  EXPECT_EQ(none.sizes, std::vector<size_t>{0});

  // Only the bytes reported come back.
  Growing exact(3, kErrorMoreData);
  reply = IOCTL(exact, kDiskGetLengthInfo, {}, 8);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 3u);
}

TEST(WindiskVolumes, ExtentsWithOrWithoutBackslash) {
  FakeSystem sys;
  sys.AddVolume("\\\\?\\Volume{a}\\", {{2, 1024, 4096}});
  // The fake knows the device only without the backslash, so this call succeeds only if the
  // backslash is taken off before opening.
  auto with = VolumeDiskExtents("\\\\?\\Volume{a}\\", sys);
  auto without = VolumeDiskExtents("\\\\?\\Volume{a}", sys);
  ASSERT_TRUE(with) << with.error().text();
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_EQ(*with, *without);
  EXPECT_EQ(*with, (std::vector<Extent>{{2, 1024, 4096}}));

  auto missing = VolumeDiskExtents("\\\\?\\Volume{b}\\", sys);
  // The error names the path that was opened, hence without the backslash that was passed in.
  EXPECT_EQ(missing.error().text(), "opening \\\\?\\Volume{b}: " + Message(kNotFound));
}

TEST(WindiskVolumes, TouchingKeepsOrderPathsAndSpans) {
  FakeSystem sys;
  sys.AddVolume("\\\\?\\Volume{raw}\\", {{1, 0, 10}});
  sys.AddVolume("\\\\?\\Volume{other}\\", {{2, 0, 10}}, {"F:\\"}, "NTFS");
  // The paths are given out of order and with an empty one among them; they are expected back
  // sorted and without it.
  sys.AddVolume("\\\\?\\Volume{data}\\", {{1, 10, 10}}, {"E:\\", "C:\\mnt\\data\\", ""}, "FAT32",
                "BRINDLEMOOR");
  // Only the name is known and no device belongs to it. Such a volume is skipped and does not
  // spoil the rest of the list.
  sys.volumeNames.push_back("\\\\?\\Volume{gone}\\");  // its extents cannot be read

  Touching t = VolumesTouching(1, sys);
  ASSERT_EQ(t.Volumes.size(), 2u);
  EXPECT_EQ(t.Volumes[0].GUIDPath, "\\\\?\\Volume{raw}\\");
  EXPECT_TRUE(t.Volumes[0].Paths.empty());
  EXPECT_EQ(t.Volumes[0].FileSystem, "");
  EXPECT_EQ(t.Volumes[0].Label, "");
  EXPECT_EQ(t.Volumes[1].GUIDPath, "\\\\?\\Volume{data}\\");
  EXPECT_EQ(t.Volumes[1].Paths, (std::vector<std::string>{"C:\\mnt\\data\\", "E:\\"}));
  EXPECT_EQ(t.Volumes[1].FileSystem, "FAT32");
  EXPECT_EQ(t.Volumes[1].Label, "BRINDLEMOOR");
  EXPECT_FALSE(t.Spans);

  // Disk 1 comes second here, so looking at the first extent alone would miss this volume.
  sys.AddVolume("\\\\?\\Volume{span}\\", {{2, 10, 10}, {1, 20, 10}});
  t = VolumesTouching(1, sys);
  EXPECT_EQ(t.Volumes.size(), 3u);
  EXPECT_TRUE(t.Spans);
  // Seen from disk 2 the spanning volume spans too.
  EXPECT_TRUE(VolumesTouching(2, sys).Spans);
  // A disk that no volume touches gives an empty list, not an error.
  EXPECT_TRUE(VolumesTouching(3, sys).Volumes.empty());
}

TEST(WindiskVolumes, PathNames) {
  FakeSystem sys;
  // Two lookups lead from a path to a volume name: path to root, then root to name. F: has a root
  // but no name, so its error comes from the second lookup and speaks of the root "F:\" instead of
  // the whole path.
  sys.roots["E:\\x\\y"] = "E:\\";
  sys.names["E:\\"] = "\\\\?\\Volume{e}\\";
  sys.roots["F:\\x"] = "F:\\";
  EXPECT_EQ(*VolumeGUIDPath("E:\\x\\y", sys), "\\\\?\\Volume{e}\\");
  EXPECT_EQ(VolumePathRoot("Q:\\x", sys).error().text(),
            "finding volume of Q:\\x: " + Message(kNotFound));
  EXPECT_EQ(VolumeGUIDPath("Q:\\x", sys).error().text(),
            "finding volume of Q:\\x: " + Message(kNotFound));
  EXPECT_EQ(VolumeGUIDPath("F:\\x", sys).error().text(),
            "finding volume name of F:\\: " + Message(kNotFound));
}

TEST(WindiskProbe, DescribesTheDisk) {
  FakeSystem sys;
  sys.AddDisk(3, {"Generic", "Flash Disk", "AA11", 7, true}, 16008609792);
  // The length request wins over the geometry's size.
  sys.devices["\\\\.\\PhysicalDrive3"][kDiskGetDriveGeometryEx] = Geometry(4096, 999);
  sys.AddVolume("\\\\?\\Volume{s}\\", {{3, 1 << 20, 1 << 30}}, {"E:\\"}, "FAT32", "BRINDLEMOOR");

  auto p = Probe(3, sys);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Disk.Number, 3);
  EXPECT_EQ(p->Disk.Model, "Generic Flash Disk");
  EXPECT_EQ(p->Disk.Serial, "AA11");
  EXPECT_EQ(p->Disk.Bus, "USB");
  EXPECT_EQ(p->Disk.SectorSize, 4096);
  EXPECT_EQ(p->Disk.Size, 16008609792);
  EXPECT_TRUE(p->Disk.Removable);
  ASSERT_EQ(p->Disk.Volumes.size(), 1u);
  EXPECT_EQ(p->Disk.Volumes[0].Paths, std::vector<std::string>{"E:\\"});
  EXPECT_EQ(p->Disk.Volumes[0].Label, "BRINDLEMOOR");
  EXPECT_FALSE(p->Spans);

  // Failing requests leave their facts out.
  sys.devices["\\\\.\\PhysicalDrive3"].erase(kStorageQueryProperty);
  sys.devices["\\\\.\\PhysicalDrive3"].erase(kDiskGetLengthInfo);
  p = Probe(3, sys);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Disk.Model, "");
  EXPECT_EQ(p->Disk.Bus, "");
  EXPECT_EQ(p->Disk.Size, 999);

  EXPECT_EQ(Probe(4, sys).error().text(), "opening \\\\.\\PhysicalDrive4: " + Message(kNotFound));
}

// In bytes; divided by 2^30 this is the 14.9 GB that Describe prints further down.
constexpr int64_t k16GB = 16008609792;

TEST(WindiskUSB, ListsUSBDisksInOrder) {
  FakeSystem sys;
  // Left out of the list, since its bus 17 is NVMe. The disks are added out of order to show that
  // the result goes by number.
  sys.AddDisk(0, {"", "NVMe SSD", "S1", 17, false}, int64_t{500} << 30);
  sys.AddDisk(2, {"Generic", "Flash Disk", "", 7, true}, k16GB);
  sys.AddDisk(1, {"Sandy", "Cruzer", "X", 7, true}, k16GB);
  sys.AddDisk(63, {"Last", "Stick", "", 7, true}, k16GB);
  sys.AddDisk(64, {"Beyond", "Stick", "", 7, true}, k16GB);
  // Too short a descriptor: no bus, so not a USB disk.
  sys.AddDisk(5, {"Short", "Stick", "", 7, true}, k16GB);
  // Cuts into the bus number, so the descriptor is dropped as a whole and the bus stays empty.
  sys.devices["\\\\.\\PhysicalDrive5"][kStorageQueryProperty].resize(31);
  ASSERT_TRUE(Probe(64, sys));  // it exists, yet lies past the numbers looked at

  // A minimum of 0 and no volumes: nothing here gives a reason to refuse a disk.
  auto disks = USBDisks(0, {}, sys);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].Number, 1);
  EXPECT_EQ(disks[1].Number, 2);
  EXPECT_EQ(disks[2].Number, 63);
  for (const auto& d : disks) {
    EXPECT_FALSE(d.System);
    EXPECT_EQ(d.Refused, "");
    EXPECT_EQ(d.ID, usbstick::Fingerprint(d));
  }
  // Pins the fingerprint to a fixed value. Disk 1 of the simulated PC below expects the same ID
  // with another number and a volume on it, so neither may change the ID.
  EXPECT_EQ(disks[1].ID, "88543cd6e7e340b5");
}

TEST(WindiskUSB, RefusalsSizeBeforeSpanning) {
  FakeSystem sys;
  // Below the minimum of 8589934592 and also under a spanning volume; only the size is reported,
  // because that reason comes first.
  sys.AddDisk(1, {"Small", "Stick", "", 7, true}, 8000000000);
  sys.AddDisk(2, {"Big", "Stick", "", 7, true}, k16GB);
  // Disk 9 is never added: the extents alone tell that the volume spans.
  sys.AddVolume("\\\\?\\Volume{span1}\\", {{1, 0, 10}, {9, 0, 10}});
  sys.AddVolume("\\\\?\\Volume{span2}\\", {{2, 0, 10}, {9, 10, 10}});

  auto disks = USBDisks(8589934592, {}, sys);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].Refused, "too small: 8.0 GB is needed");
  EXPECT_EQ(disks[1].Refused, "a volume on it spans other disks");
  // A refused disk carries its ID as well.
  EXPECT_EQ(disks[1].ID, usbstick::Fingerprint(disks[1]));
}

TEST(WindiskUSB, ProtectedPathsMarkTheirDisk) {
  struct Case {
    std::string what;
    std::function<void(FakeSystem&)> place;  // puts the protected thing on drive P: of disk 1
  };
  const std::vector<Case> cases = {
      {"windows", [](FakeSystem& s) { s.windows = "P:\\Windows"; }},
      {"program", [](FakeSystem& s) { s.program = "P:\\bm.exe"; }},
      {"extra", [](FakeSystem&) {}},
      {"pagefile", [](FakeSystem& s) { s.files.insert("P:\\pagefile.sys"); }},
      {"swapfile", [](FakeSystem& s) { s.files.insert("P:\\swapfile.sys"); }},
      {"hiberfil", [](FakeSystem& s) { s.files.insert("P:\\hiberfil.sys"); }},
  };
  for (const Case& c : cases) {
    FakeSystem sys;
    sys.AddDisk(1, {"Generic", "Flash Disk", "", 7, true}, k16GB);
    // Disk 2 with drive Q: is the counterpart that holds nothing protected. It must stay usable in
    // each case.
    sys.AddDisk(2, {"Other", "Stick", "", 7, true}, k16GB);
    sys.AddVolume("\\\\?\\Volume{p}\\", {{1, 0, 10}}, {"P:\\"}, "NTFS");
    sys.AddVolume("\\\\?\\Volume{q}\\", {{2, 0, 10}}, {"Q:\\"}, "NTFS");
    // P is bit 15 and Q is bit 16, so page files are looked for on both drives.
    sys.drives = 1u << ('P' - 'A') | 1u << ('Q' - 'A');
    // The roots "P:\" and "Q:\" are listed for themselves because a drive with a page file is
    // looked up like a path.
    sys.roots = {{"P:\\Windows", "P:\\"},
                 {"P:\\bm.exe", "P:\\"},
                 {"P:\\data", "P:\\"},
                 {"P:\\", "P:\\"},
                 {"Q:\\", "Q:\\"}};
    c.place(sys);
    std::vector<std::string> extra;
    if (c.what == "extra") extra.push_back("P:\\data");

    EXPECT_EQ(Protected(extra, sys), std::set<int>{1}) << c.what;
    auto disks = USBDisks(0, extra, sys);
    ASSERT_EQ(disks.size(), 2u) << c.what;
    EXPECT_TRUE(disks[0].System) << c.what;
    EXPECT_EQ(disks[0].Refused, "Windows runs from this disk") << c.what;
    EXPECT_FALSE(disks[1].System) << c.what;
    EXPECT_EQ(disks[1].Refused, "") << c.what;
  }
}

TEST(WindiskUSB, PageFilesOnlyInListedDrives) {
  FakeSystem sys;
  sys.AddVolume("\\\\?\\Volume{p}\\", {{1, 0, 10}, {4, 0, 10}}, {"P:\\"});
  sys.roots["P:\\"] = "P:\\";
  sys.files.insert("P:\\pagefile.sys");
  EXPECT_TRUE(Protected({}, sys).empty());  // P: is not among the logical drives
  sys.drives = 1u << ('P' - 'A');
  EXPECT_EQ(Protected({}, sys), (std::set<int>{1, 4}));
  // Paths that lead nowhere protect nothing.
  sys.files.clear();
  sys.windows = "Z:\\Windows";
  EXPECT_TRUE(Protected({"Y:\\x"}, sys).empty());
}

// Only the lookup's answer decides: a page file in use is there even when the
// answer is that it is held without sharing; a name the listing lacks, or a
// drive that cannot be listed, protects nothing.
TEST(WindiskUSB, APageFileInUseProtectsItsDisk) {
  constexpr uint32_t kPathNotFound = 3, kNotReady = 21, kAccessDenied = 5;
  const std::vector<std::pair<uint32_t, bool>> cases = {
      {0, true},
      {kErrorSharingViolation, true},
      {kErrorFileNotFound, false},
      {kPathNotFound, false},
      {kNotReady, false},
      {kAccessDenied, false},
  };
  for (const auto& [answer, is_protected] : cases) {
    FakeSystem sys;
    sys.AddDisk(1, {"Generic", "Flash Disk", "", 7, true}, k16GB);
    sys.AddVolume("\\\\?\\Volume{p}\\", {{1, 0, 10}}, {"P:\\"}, "NTFS");
    sys.drives = 1u << ('P' - 'A');
    sys.roots["P:\\"] = "P:\\";
    sys.answers["P:\\pagefile.sys"] = answer;
    EXPECT_EQ(FileThere(answer), is_protected) << answer;
    EXPECT_EQ(Protected({}, sys).contains(1), is_protected) << answer;
    auto disks = USBDisks(0, {}, sys);
    ASSERT_EQ(disks.size(), 1u) << answer;
    EXPECT_EQ(disks[0].System, is_protected) << answer;
  }
}

#ifndef _WIN32
// The Linux build's own system: the simulated PC's disks and volumes.
class WindiskSim : public ::testing::Test {
 protected:
  void SetUp() override {
    pc_.Write("disks/0/disk.json",
              R"({"product": "Fast SSD", "serial": "N1", "bus": 17, "size": 536870912000})");
    pc_.Write("disks/1/disk.json", R"({"vendor": "Generic", "product": "Flash Disk", "bus": 7,
                                      "removable": true, "size": 16008609792, "mbrSignature": 7})");
    pc_.Write("disks/2/disk.json",
              R"({"vendor": "Sandy", "product": "Cruzer", "serial": " X1 ", "bus": 7,
                  "size": 16008609792, "sector": 4096})");
    pc_.Write("disks/4/disk.json", R"({"product": "Stick", "bus": 7, "size": 16008609792})");
    pc_.Write("volumes.json", R"([
      {"guid": "\\\\?\\Volume{c}\\", "fs": "NTFS", "paths": ["C:\\"],
       "extents": [{"disk": 0, "offset": 1048576, "length": 536869863424}]},
      {"guid": "\\\\?\\Volume{e}\\", "fs": "FAT32", "label": "BRINDLEMOOR",
       "paths": ["E:\\"], "extents": [{"disk": 1, "offset": 1048576, "length": 1000}]},
      {"guid": "\\\\?\\Volume{d}\\", "fs": "NTFS", "paths": ["D:\\"],
       "extents": [{"disk": 2, "offset": 0, "length": 1000}]},
      {"guid": "\\\\?\\Volume{f}\\", "fs": "NTFS", "paths": ["F:\\"],
       "extents": [{"disk": 4, "offset": 0, "length": 1000}]}
    ])");
    pc_.Write("drives/C/Windows/win.ini", "");
    pc_.Write("drives/D/ProgramData/Brindlemoor/state.json", "{}");
    pc_.Write("drives/E/readme.txt", "");
    pc_.Write("drives/F/hiberfil.sys", "");
  }

 private:
  bm::testing::TempDir pc_;
  bm::testing::ScopedEnv sim_{"BRINDLEMOOR_SIM", pc_.path().string()};
};

TEST_F(WindiskSim, DisksAndVolumesOfTheSimulatedPC) {
  auto nvme = Probe(0);
  ASSERT_TRUE(nvme) << nvme.error().text();
  EXPECT_EQ(nvme->Disk.Model, "Fast SSD");
  EXPECT_EQ(nvme->Disk.Bus, "NVMe");
  EXPECT_EQ(nvme->Disk.SectorSize, 512);
  EXPECT_EQ(nvme->Disk.Size, 536870912000);

  EXPECT_EQ(*VolumeGUIDPath("e:\\sub\\x.txt"), "\\\\?\\Volume{e}\\");
  auto fs = FileSystemOf("E:\\");
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->first, "FAT32");
  EXPECT_EQ(fs->second, "BRINDLEMOOR");

  auto disks = USBDisks(8589934592, {"D:\\ProgramData\\Brindlemoor"});
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].Number, 1);
  EXPECT_EQ(disks[0].ID, "88543cd6e7e340b5");
  EXPECT_TRUE(disks[0].Removable);
  EXPECT_EQ(disks[0].Refused, "");
  EXPECT_EQ(usbstick::Describe(disks[0]), "Generic Flash Disk, 14.9 GB (E:\\ BRINDLEMOOR)");
  EXPECT_EQ(disks[1].Number, 2);  // holds the data folder
  EXPECT_EQ(disks[1].Serial, "X1");
  EXPECT_EQ(disks[1].SectorSize, 4096);
  EXPECT_TRUE(disks[1].System);
  EXPECT_EQ(disks[1].Refused, "Windows runs from this disk");
  EXPECT_EQ(disks[2].Number, 4);  // holds a hibernation file
  EXPECT_TRUE(disks[2].System);
}

TEST_F(WindiskSim, NoSimulatedPC) {
  bm::testing::ScopedEnv no_pc("BRINDLEMOOR_SIM", std::nullopt);
  EXPECT_EQ(Probe(1).error().text(), "opening \\\\.\\PhysicalDrive1: " + Message(ENOENT));
  EXPECT_TRUE(USBDisks(0, {}).empty());
  EXPECT_TRUE(VolumesTouching(1).Volumes.empty());
}
#endif

#ifdef _WIN32
// The Windows build's own system, on whatever PC runs the tests.
TEST(WindiskWindows, TheWindowsFolderLivesOnAVolume) {
  auto dir = DefaultSystem().WindowsDirectory();
  ASSERT_TRUE(dir) << dir.error().text();
  auto root = VolumePathRoot(*dir);
  ASSERT_TRUE(root) << root.error().text();
  auto name = VolumeGUIDPath(*dir);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_TRUE(name->starts_with("\\\\?\\Volume{")) << *name;
  EXPECT_TRUE(name->ends_with("}\\")) << *name;
  auto names = DefaultSystem().VolumeNames();
  EXPECT_NE(std::find(names.begin(), names.end(), *name), names.end());
  auto paths = VolumeMountPaths(*name);
  EXPECT_NE(std::find(paths.begin(), paths.end(), *root), paths.end());
  auto fs = FileSystemOf(*root);
  ASSERT_TRUE(fs) << fs.error().text();
  EXPECT_FALSE(fs->first.empty());
  int letter = std::toupper(static_cast<unsigned char>((*root)[0])) - 'A';
  EXPECT_TRUE(DefaultSystem().LogicalDrives() >> letter & 1);
}

// Windows holds its page files open without sharing: the lookup still finds
// such a file, and answers "not found" for a name that is not there.
TEST(WindiskWindows, AFileHeldWithoutSharingIsFound) {
  bm::testing::TempDir dir;
  const std::string path = bm::testing::U8(dir / "pagefile.sys");
  HANDLE held = CreateFileW(ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << winsys::LastError().text();
  // Nothing else may open it while it is held.
  HANDLE other = CreateFileW(ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(other, INVALID_HANDLE_VALUE);
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  EXPECT_EQ(DefaultSystem().FindFile(path), 0u);
  EXPECT_EQ(DefaultSystem().FindFile(bm::testing::U8(dir / "swapfile.sys")), kErrorFileNotFound);
  CloseHandle(held);
}
#endif

}  // namespace
}  // namespace bm::windisk
