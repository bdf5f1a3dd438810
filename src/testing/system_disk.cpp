#include "testing/system_disk.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/disk_content.h"
#include "testing/format_volume.h"
#include "testing/image_fixtures.h"
#include "testing/sparse_copy.h"
#include "testing/temp_dir.h"
#include "winsys/file.h"
#include "winsys/process.h"
#include "winsys/sim/sim.h"
#include "winsys/sim/virtual_disk.h"

namespace bm::testing {

namespace fs = std::filesystem;
namespace sim = winsys::sim;

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// The reserved partition between the EFI system and Windows partitions; it takes up space in the
// layout but gets no file system and no entry in volumes.json.
constexpr int64_t kMSR = 16 * kMiB;

// A partition mounted for as long as the object lives.
class Mount {
 public:
  // The object is made after the mount has succeeded, so a Mount that exists has something to
  // unmount. When mounting fails, the folder is removed again. An Error tests true when it holds a
  // failure, here and throughout the file.
  static Result<std::unique_ptr<Mount>> Of(const fs::path& data, int64_t offset, int64_t length,
                                           fs::path folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error::New("cannot make " + folder.string() + ": " + ec.message());
    if (Error e = sim::MountNTFS(data, offset, length, folder)) {
      fs::remove(folder, ec);
      return e;
    }
    return std::unique_ptr<Mount>(new Mount(std::move(folder)));
  }
  ~Mount() {
    if (!folder_.empty()) (void)Close();  // an earlier error is the one reported
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

  const fs::path& folder() const { return folder_; }
  // Capacity less what is available, so the file system's own tables count as used along with the
  // files.
  int64_t Used() const {
    const std::filesystem::space_info s = fs::space(folder_);
    return static_cast<int64_t>(s.capacity - s.available);
  }
  int64_t Free() const { return static_cast<int64_t>(fs::space(folder_).available); }
  // The folder is removed after a successful unmount and left in place otherwise, as the file
  // system may still be on it. folder_ is cleared in both cases, which keeps the destructor from
  // unmounting again; Used and Free must not be called afterwards. Call this directly where an
  // unmount error matters, because the destructor drops it.
  Error Close() {
    Error e = sim::Unmount(folder_);
    std::error_code ec;
    if (e.ok()) fs::remove(folder_, ec);
    folder_.clear();
    return e;
  }

 private:
  explicit Mount(fs::path folder) : folder_(std::move(folder)) {}
  fs::path folder_;
};

// Fills bytes with one of three kinds of file content, each compressing as
// its kind does in real files: zeros, text-like words, or noise (already
// compressed files). seed varies the content from file to file.
void fill(std::vector<uint8_t>& bytes, int kind, uint64_t seed) {
  mrby::testimage::XorShift next(seed);
  if (kind == 0) {
    std::fill(bytes.begin(), bytes.end(), uint8_t{0});
  } else if (kind == 1) {
    FillWords(next, bytes);
  } else {
    FillNoise(next, bytes);
  }
}

// Writes files of at most 64 MiB until `length` bytes are written, their
// kinds going zeros, text, noise in turn, each kind into its folder of
// folders (by kind, in that order, as many as there are).
Error writeFiles(const fs::path& root, const std::vector<std::string>& folders, int64_t length,
                 uint64_t& seed) {
  constexpr int64_t kFile = 64 * kMiB;
  static constexpr std::string_view kNames[] = {"backup-{:03}.bin", "notes-{:03}.txt",
                                                "photo-{:03}.jpg"};
  std::vector<uint8_t> bytes;
  // A length of 150 MiB gives files of 64, 64 and 22 MiB. Starting from seed 1 they are
  // notes-001.txt, photo-002.jpg and backup-003.bin, and seed is left at 4 for the next caller. A
  // length of 0 writes nothing.
  for (int64_t at = 0; at < length; at += kFile) {
    const int kind = static_cast<int>(seed % 3);
    bytes.resize(static_cast<size_t>(std::min(kFile, length - at)));
    fill(bytes, kind, seed);
    // The modulo lets a short folder list serve all three kinds: with two folders, noise (kind 2)
    // shares the first with zeros; with one folder, everything goes there. folders must not be
    // empty.
    const fs::path file = root / folders[static_cast<size_t>(kind) % folders.size()] /
                          fmt::format(fmt::runtime(kNames[kind]), seed);
    seed++;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Flushed inside the check, since a write that fails when the stream is destroyed would go
    // unnoticed.
    if (!out.write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()))
             .flush())
      return Error::New("cannot write " + file.string());
  }
  return {};
}

// Folders that exist already are no error, so lists may overlap.
Error makeFolders(const fs::path& root, const std::vector<std::string>& folders) {
  for (const std::string& f : folders) {
    std::error_code ec;
    fs::create_directories(root / f, ec);
    if (ec) return Error::New("cannot make " + (root / f).string() + ": " + ec.message());
  }
  return {};
}

// The user the PC's known folders name (C:\Users\<user>\...).
std::string userOf(const SimPC& pc) {
  // For C:\Users\ada\Documents, rest is ada\Documents and the result is ada. Paths elsewhere are
  // passed over, and the first match wins; with no match the fallback below is used.
  for (const auto& [name, path] : pc.machine.KnownFolders) {
    constexpr std::string_view kUsers = "C:\\Users\\";
    if (!path.starts_with(kUsers)) continue;
    std::string rest = path.substr(kUsers.size());
    return rest.substr(0, rest.find('\\'));
  }
  return "ada";
}

// Fills a mounted partition up to `used` bytes with files in folders, and
// gives its free bytes.
Result<int64_t> fillTo(const Mount& m, const std::vector<std::string>& folders, int64_t used,
                       uint64_t& seed) {
  // The folders come first so that the room they take is part of Used() when the remaining length
  // is worked out. A file system that already holds more than `used` gets no files.
  if (Error e = makeFolders(m.folder(), folders)) return e;
  if (Error e = writeFiles(m.folder(), folders, std::max<int64_t>(0, used - m.Used()), seed))
    return e;
  return m.Free();
}

// Fills the FAT32 at offset up to `used` bytes with boot files, and gives
// its free bytes.
Result<int64_t> fillFAT(const fs::path& data, int64_t offset, int64_t length, int64_t used,
                        uint64_t& seed) {
  // Measured on the freshly formatted file system: length less this is what its own tables take.
  auto before = sim::FATFree(data, offset);
  if (!before) return before.error();
  const fs::path files = data.parent_path() / "esp-files";
  // Removes the staged files on every way out, the early error returns included.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{files};
  const std::vector<std::string> folders = {"EFI/Boot", "EFI/Microsoft/Boot"};
  if (Error e = makeFolders(files, folders)) return e;
  // With a 100 MiB partition of which 99 MiB are free, 1 MiB is in use already, so a target of 8
  // MiB writes 7 MiB of files.
  if (Error e = writeFiles(files, folders, std::max<int64_t>(0, used - (length - *before)), seed))
    return e;
  // -s copies the folder with all below it, and ::/ is the root of the FAT32 at offset.
  auto copied = sim::MTools("mcopy", data, offset, {"-s", (files / "EFI").string(), "::/"});
  if (!copied) return copied.error();
  return sim::FATFree(data, offset);
}

}  // namespace

// The probe runs once per process and its answer is kept in why, so later calls cost nothing and
// threads calling together wait for the same result. The cheap checks come first, to give a more
// exact reason than a failed mount would.
std::string MountingMissing() {
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      why = "mounting NTFS and FAT needs root (loop devices): this test runs as uid " +
            std::to_string(::geteuid());
      return;
    }
    for (const char* dev : {"/dev/fuse", "/dev/loop-control"})
      if (!fs::exists(dev)) {
        why = std::string("mounting NTFS needs root, /dev/fuse and loop devices: no ") + dev;
        return;
      }
    TempDir dir;
    const fs::path data = dir / "probe";
    if (Error e = FormatNTFS(data, 0, 8 * kMiB, 512, "")) {
      why = "mkntfs cannot make a file system: " + e.text();
      return;
    }
    // Declared after dir and so destroyed before it: the volume is unmounted before the temporary
    // folder is deleted.
    auto m = Mount::Of(data, 0, 8 * kMiB, dir / "m");
    if (!m) {
      why = "mounting NTFS needs root, /dev/fuse and loop devices: " + m.error().text();
      return;
    }
    if (Error e = (*m)->Close()) why = "unmounting NTFS failed: " + e.text();
  });
  return why;
}

Error MakeSystemDisk(SimPC& pc, const SystemDisk& disk) {
  constexpr int64_t kSector = 512;
  const int64_t windows_at = kMiB + disk.esp + kMSR;
  const int64_t windows_len = (disk.size - windows_at - disk.recovery - kMiB) / kMiB * kMiB;
  const int64_t recovery_at = windows_at + windows_len;
  const int64_t windows_used = disk.written - disk.espUsed - disk.recoveryUsed;
  if (windows_len < 64 * kMiB || windows_used < 0 || windows_used > windows_len * 7 / 8)
    return Error::New(fmt::format("the system disk has no room for {} bytes written of {}",
                                  disk.written, disk.size));

  pc.AddDisk(disk.number, {.Vendor = "",
                           .Product = "Samsung SSD 980 PRO 1TB",
                           .Serial = " S5GXNX0T123456 ",
                           .Bus = 17,
                           .Size = disk.size,
                           .Sector = kSector,
                           .MBRSignature = 0});
  const fs::path data = pc.root() / "disks" / std::to_string(disk.number) / "data";
  auto sectors = [](int64_t bytes) { return bytes / kSector; };
  const std::string table = fmt::format(
      "label: gpt\n"
      "start={}, size={}, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name=\"EFI system "
      "partition\"\n"
      "start={}, size={}, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE, name=\"Microsoft reserved "
      "partition\"\n"
      "start={}, size={}, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Basic data "
      "partition\"\n"
      "start={}, size={}, type=DE94BBA4-06D1-4D40-A16A-BFD50179D6AC, name=\"Basic data "
      "partition\", attrs=\"RequiredPartition,63\"\n",
      sectors(kMiB), sectors(disk.esp), sectors(kMiB + disk.esp), sectors(kMSR),
      sectors(windows_at), sectors(windows_len), sectors(recovery_at), sectors(disk.recovery));
  if (Error e =
          RunTool("/bin/sh", {"-c", "printf '%s' \"$1\" | sfdisk -q \"$0\"", data.string(), table}))
    return Error::New("sfdisk could not lay out the system disk: " + e.text());
  if (Error e = FormatFAT32(data, kMiB, disk.esp, kSector, "SYSTEM")) return e;
  if (Error e = FormatNTFS(data, windows_at, windows_len, kSector, "Windows")) return e;
  if (Error e = FormatNTFS(data, recovery_at, disk.recovery, kSector, "Recovery")) return e;

  const fs::path mounts = data.parent_path();
  uint64_t seed = 1;
  // The FAT32 is filled with mtools, which need no mount: the files are
  // made in a folder beside the disk and copied in.
  auto esp_free = fillFAT(data, kMiB, disk.esp, disk.espUsed, seed);
  if (!esp_free) return esp_free.error();

  auto windows = Mount::Of(data, windows_at, windows_len, mounts / "windows");
  if (!windows) return windows.error();
  const std::string user = disk.user.empty() ? userOf(pc) : disk.user;
  const fs::path& w = (*windows)->folder();
  if (Error e =
          makeFolders(w, {"Windows/System32/config", "Program Files", "Users/Public/Documents",
                          "Users/Default/AppData/Local", "Users/defaultuser0"}))
    return e;
  const std::string home = "Users/" + user + "/";
  std::vector<std::string> known;
  for (std::string_view f : {"Documents", "Pictures", "Videos", "Desktop", "Downloads", "Music",
                             "AppData/Local", "AppData/Roaming"})
    known.push_back(home + std::string(f));
  // The files go into the folders that hold a user's bulk; the others stay empty.
  if (Error e = makeFolders(w, known)) return e;
  if (!disk.sample.empty()) {
    std::error_code ec;
    fs::copy_file(disk.sample, w / (home + "Documents") / disk.sample.filename(),
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return Error::New("cannot copy " + disk.sample.string() + ": " + ec.message());
  }
  auto windows_free = fillTo(**windows, {known[4], known[0], known[1]}, windows_used, seed);
  if (!windows_free) return windows_free.error();
  if (Error e = (*windows)->Close()) return e;

  auto recovery = Mount::Of(data, recovery_at, disk.recovery, mounts / "recovery");
  if (!recovery) return recovery.error();
  auto recovery_free = fillTo(**recovery, {"Recovery/WindowsRE"}, disk.recoveryUsed, seed);
  if (!recovery_free) return recovery_free.error();
  if (Error e = (*recovery)->Close()) return e;

  auto volume = [&](int n, std::string fs_name, std::string label, std::vector<std::string> paths,
                    int64_t at, int64_t length, int64_t free) {
    return sim::Volume{.GUID = fmt::format("\\\\?\\Volume{{6f1c2d3e-0000-4000-8000-{:012}}}\\", n),
                       .FS = std::move(fs_name),
                       .Label = std::move(label),
                       .Paths = std::move(paths),
                       .Extents = {{.Disk = disk.number, .Offset = at, .Length = length}},
                       .Total = length,
                       .Free = free,
                       .Image = ""};
  };
  const std::vector<sim::Volume> volumes = {
      volume(1, "FAT32", "SYSTEM", {}, kMiB, disk.esp, *esp_free),
      volume(2, "NTFS", "Windows", {"C:\\"}, windows_at, windows_len, *windows_free),
      volume(3, "NTFS", "Recovery", {}, recovery_at, disk.recovery, *recovery_free)};
  // The PC's own folder: a kept PC is not the one BRINDLEMOOR_SIM names.
  std::ofstream out(pc.root() / "volumes.json", std::ios::binary | std::ios::trunc);
  if (!(out << json::EncodeIndent(volumes)).flush()) return Error::New("cannot write volumes.json");
  return {};
}

}  // namespace bm::testing
