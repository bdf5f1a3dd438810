#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/endian.h"
#include "base/guid.h"
#include "base/json.h"
#include "base/text.h"
#include "gpt/gpt.h"
#include "winsys/process.h"
#include "winsys/raw_disk.h"
#include "winsys/sim/sim.h"
#include "winsys/sim/virtual_disk.h"
#include "winsys/syserror.h"

namespace bm::winsys::sim {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kVirtualBus = 15;  // BusTypeFileBackedVirtual
constexpr Guid kReserved = MustGuid("e3c9e316-0b5c-4db8-817d-f92df00215ae");
constexpr uint64_t kNoDriveLetter = uint64_t{1} << 63;

RunResult runTool(std::string program, std::vector<std::string> args) {
  return Run(Context::Background(), {.program = std::move(program),
                                     .args = std::move(args),
                                     .extra_env = std::nullopt,
                                     .hidden = false});
}

// The tool's own words when it failed.
Error toolError(const RunResult& r) {
  std::string_view words = TrimSpace(r.err);
  if (words.empty()) words = TrimSpace(r.out);
  return words.empty() ? r.error : Error::New(std::string(words));
}

// The MBR disk's signature, as Windows reports it; 0 for a GPT or a raw disk.
int64_t mbrSignature(const fs::path& data) {
  std::string mbr(512, '\0');
  std::ifstream in(data, std::ios::binary);
  if (!in.read(mbr.data(), 512) || mbr[510] != '\x55' || mbr[511] != '\xAA') return 0;
  if (static_cast<uint8_t>(mbr[446 + 4]) == 0xEE) return 0;
  return le::Load<uint32_t>(mbr, 440);
}

struct Partition {
  int64_t Offset = 0, Length = 0;
  bool Letter = false;  // Windows gives it a drive letter when the disk arrives
};

// The partitions that become volumes: a GPT's (without the reserved one) or
// an MBR's primary entries. A disk with neither has no volumes.
Result<std::vector<Partition>> partitionsOf(RawDisk& disk) {
  const int64_t sector = disk.SectorSize();
  std::vector<uint8_t> mbr(512);
  if (Error e = disk.ReadAt(mbr, 0)) return e;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return std::vector<Partition>{};
  std::vector<Partition> out;
  bool protective = false;
  for (int i = 0; i < 4; i++) {
    const uint8_t* e = mbr.data() + 446 + i * 16;
    const uint8_t type = e[4];
    protective = protective || type == 0xEE;
    const int64_t first = le::Load<uint32_t>(std::span(e + 8, 4), 0);
    const int64_t count = le::Load<uint32_t>(std::span(e + 12, 4), 0);
    // Extended partitions' logical drives are not followed.
    if (type == 0 || type == 0xEE || type == 0x05 || type == 0x0F || count == 0) continue;
    static constexpr uint8_t kLettered[] = {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E};
    out.push_back({.Offset = first * sector,
                   .Length = count * sector,
                   .Letter = std::find(std::begin(kLettered), std::end(kLettered), type) !=
                             std::end(kLettered)});
  }
  if (!protective) return out;
  auto table = gpt::Read(disk, sector, disk.Size());
  if (!table) return table.error();
  out.clear();
  for (const gpt::Entry& e : table->Entries) {
    if (!e.Used() || e.Type == kReserved) continue;
    out.push_back({.Offset = static_cast<int64_t>(e.First) * sector,
                   .Length = static_cast<int64_t>(e.Last - e.First + 1) * sector,
                   .Letter = e.Type == gpt::kBasicData && (e.Attributes & kNoDriveLetter) == 0});
  }
  return out;
}

std::string trimLabel(std::string_view field) {
  std::string label(TrimSpace(field));
  return label == "NO NAME" ? "" : label;
}

// The file system the boot sector names, and the label it holds (FAT keeps
// one there; NTFS keeps its own in a file of the volume, which is not read).
std::pair<std::string, std::string> bootSector(RawDisk& disk, int64_t offset) {
  std::string b(512, '\0');
  if (disk.ReadAt(std::span(reinterpret_cast<uint8_t*>(b.data()), b.size()), offset))
    return {"", ""};
  if (b.compare(3, 8, "NTFS    ") == 0) return {"NTFS", ""};
  if (b.compare(0x52, 8, "FAT32   ") == 0) return {"FAT32", trimLabel(b.substr(0x47, 11))};
  for (std::string_view fat : {"FAT12   ", "FAT16   ", "FAT     "})
    if (b.compare(0x36, 8, fat) == 0) return {"FAT", trimLabel(b.substr(0x2B, 11))};
  return {"", ""};
}

std::string newVolumeName() {
  auto g = RandomGuid();
  return "\\\\?\\Volume{" + ToLower(g ? GuidText(*g) : "") + "}\\";
}

int64_t freeBytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// What is undone when an attach or a mount fails part way.
struct Undo {
  std::vector<fs::path> mounts;   // mounted here, newest last
  std::vector<fs::path> folders;  // made here
  fs::path disk;                  // the disk's folder, when made here
  bool keep = false;

  ~Undo() {
    if (keep) return;
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
      (void)Unmount(*it);  // undoing: the attach's own error is the one to report
    std::error_code ec;
    // A folder still mounted keeps the files of the disk it shows.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
      if (!Mounted(*it)) fs::remove_all(*it, ec);
    if (!disk.empty()) fs::remove_all(disk, ec);
  }
};

// The host folder of a mount point ("E:\" or "E:\a\").
fs::path hostOf(std::string_view root) {
  std::string path(root);
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return HostPath(path);
}

// Makes folder and shows the volume there when it is one of a virtual
// disk's: an NTFS mounted (a second mount point is a bind mount of the
// first), a FAT's files copied out with mtools (Linux here may have no FAT
// driver, so they are a copy: what is written there stays off the disk).
// Any other volume gets an empty folder.
Error showVolume(const Volume& v, const fs::path& folder, Undo& undo) {
  std::error_code ec;
  const bool made = fs::create_directories(folder, ec);
  if (ec) return Error::New("cannot make " + folder.string() + ": " + ec.message());
  if (made) undo.folders.push_back(folder);
  if (v.Extents.size() != 1) return {};
  const Extent& x = v.Extents[0];
  auto disk = Read<Disk>("disks/" + std::to_string(x.Disk) + "/disk.json");
  if (!disk || disk->Bus != kVirtualBus) return {};
  const fs::path data = Root() / "disks" / std::to_string(x.Disk) / "data";
  if (v.FS == "FAT32" || v.FS == "FAT") {
    auto copied = MTools("mcopy", data, x.Offset, {"-s", "-n", "-m", "::/", folder.string() + "/"});
    if (!copied) return copied.error();
    return {};
  }
  if (v.FS != "NTFS") return {};
  for (const std::string& p : v.Paths)
    if (fs::path other = hostOf(p); !other.empty() && Mounted(other)) {
      RunResult r = runTool("/bin/mount", {"--bind", other.string(), folder.string()});
      if (!r.error.ok()) return toolError(r);
      undo.mounts.push_back(folder);
      return {};
    }
  if (Error e = MountNTFS(data, x.Offset, x.Length, folder)) return e;
  undo.mounts.push_back(folder);
  return {};
}

// The free bytes of a volume that showVolume showed at folder.
int64_t freeOf(const Volume& v, const fs::path& folder) {
  if (Mounted(folder)) return freeBytes(folder);
  if (v.FS.starts_with("FAT") && v.Extents.size() == 1) {
    const fs::path data = Root() / "disks" / std::to_string(v.Extents[0].Disk) / "data";
    auto free = FATFree(data, v.Extents[0].Offset);
    if (free) return *free;
  }
  return 0;
}

Result<std::vector<Volume>> volumes() {
  if (!fs::exists(Root() / "volumes.json")) return std::vector<Volume>{};
  return Read<std::vector<Volume>>("volumes.json");
}

Error sysError(int code) { return Error::New(SystemMessage(static_cast<uint32_t>(code))); }

}  // namespace

bool Mounted(const fs::path& folder) {
  std::ifstream in("/proc/self/mounts");
  const std::string want = fs::weakly_canonical(folder).string();
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string source, target;
    words >> source >> target;
    // The table writes a blank, a tab, a newline and a backslash as octal escapes.
    std::string decoded;
    for (size_t i = 0; i < target.size(); i++) {
      if (target[i] == '\\' && i + 3 < target.size()) {
        decoded += static_cast<char>(std::stoi(target.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += target[i];
      }
    }
    if (decoded == want) return true;
  }
  return false;
}

Error MountNTFS(const fs::path& data, int64_t offset, int64_t length, const fs::path& folder) {
  RunResult r = runTool("/bin/mount", {"-t", "ntfs-3g", "-o",
                                       "loop,offset=" + std::to_string(offset) +
                                           ",sizelimit=" + std::to_string(length),
                                       data.string(), folder.string()});
  if (!r.error.ok()) return toolError(r);
  return {};
}

Result<std::string> MTools(std::string_view program, const fs::path& data, int64_t offset,
                           const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-i", data.string() + "@@" + std::to_string(offset)};
  all.insert(all.end(), args.begin(), args.end());
  // The partition's own size counts, not the geometry an old BIOS would see.
  RunResult r =
      Run(Context::Background(), {.program = "/usr/bin/" + std::string(program),
                                  .args = all,
                                  .extra_env = std::vector<std::string>{"MTOOLS_SKIP_CHECK=1"},
                                  .hidden = false});
  if (!r.error.ok()) return toolError(r);
  return r.out;
}

Result<int64_t> FATFree(const fs::path& data, int64_t offset) {
  auto info = MTools("minfo", data, offset, {"::"});
  if (!info) return info.error();
  auto number = [&](std::string_view key) -> int64_t {
    size_t at = info->find(key);
    if (at == std::string::npos) return 0;
    return std::strtoll(info->c_str() + at + key.size(), nullptr, 10);
  };
  const int64_t free = number("free clusters="), per_cluster = number("cluster size: "),
                sector = number("sector size: ");
  if (per_cluster == 0 || sector == 0) return Error::New("minfo shows no cluster size:\n" + *info);
  return free * per_cluster * sector;
}

Error Unmount(const fs::path& folder) {
  Error last;
  for (int attempt = 0; attempt < 50; attempt++) {
    RunResult r = runTool("/bin/umount", {folder.string()});
    if (r.error.ok() || !Mounted(folder)) return {};
    last = toolError(r);
    // Busy while a process still has a file open there, which ends soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return last;
}

Result<int> AttachVirtualDisk(std::string_view path) {
  if (Root().empty()) return Missing();
  std::string_view plain = path;
  if (plain.starts_with("\\\\?\\")) plain.remove_prefix(4);
  const fs::path file = plain.size() >= 2 && plain[1] == ':' ? HostPath(plain) : fs::path(plain);
  if (!fs::is_regular_file(file)) return Missing();
  auto list = volumes();
  if (!list) return list.error();
  auto machine = Read<Machine>("machine.json");
  const bool auto_mount = !(machine && machine->NoAutoMount);

  Undo undo;
  int n = 0;
  std::error_code ec;
  fs::create_directories(Root() / "disks", ec);
  while (!fs::create_directory(Root() / "disks" / std::to_string(n), ec)) {
    if (ec) return Error::New("cannot make a disk folder: " + ec.message());
    n++;
  }
  const fs::path dir = Root() / "disks" / std::to_string(n);
  undo.disk = dir;
  RunResult r = runTool("/usr/bin/qemu-img", {"convert", "-f", "vhdx", "-O", "raw", file.string(),
                                              (dir / "data").string()});
  if (!r.error.ok()) return toolError(r);
  const Disk disk{.Vendor = "Msft",
                  .Product = "Virtual Disk",
                  .Serial = "",
                  .Bus = kVirtualBus,
                  .Removable = false,
                  .Size = static_cast<int64_t>(fs::file_size(dir / "data", ec)),
                  // qemu-img reads only VHDX of 512-byte logical sectors, refusing others.
                  .Sector = 512,
                  .MBRSignature = mbrSignature(dir / "data")};
  if (ec) return Error::New("cannot read the attached disk's size: " + ec.message());
  {
    std::ofstream out(dir / "disk.json", std::ios::binary | std::ios::trunc);
    if (!(out << json::EncodeIndent(disk)).flush())
      return Error::New("cannot write " + (dir / "disk.json").string());
  }

  auto raw = RawDisk::Open(n);
  if (!raw) return raw.error();
  auto parts = partitionsOf(**raw);
  if (!parts) return parts.error();
  for (const Partition& p : *parts) {
    auto [fs_name, label] = bootSector(**raw, p.Offset);
    Volume v{.GUID = newVolumeName(),
             .FS = fs_name,
             .Label = label,
             .Paths = {},
             .Extents = {{.Disk = n, .Offset = p.Offset, .Length = p.Length}},
             .DriveType = 3,
             .Total = p.Length,
             .Free = 0,
             .Image = ""};
    if (p.Letter && auto_mount) {
      auto letter = FreeLetter(*list);
      if (!letter) return Error::New("no drive letter is free for the attached disk's volume");
      const fs::path folder = Root() / "drives" / std::string(1, *letter);
      if (Error e = showVolume(v, folder, undo)) return e;
      v.Paths.push_back(std::string(1, *letter) + ":\\");
      v.Free = freeOf(v, folder);
    }
    list->push_back(std::move(v));
  }
  if (Error e = WriteVolumes(*list)) return e;
  undo.keep = true;
  return n;
}

Error DetachVirtualDisk(int n) {
  if (Root().empty()) return Missing();
  const fs::path dir = Root() / "disks" / std::to_string(n);
  auto disk = Read<Disk>("disks/" + std::to_string(n) + "/disk.json");
  if (!disk) return Missing();
  if (disk->Bus != kVirtualBus) return sysError(EINVAL);
  auto list = volumes();
  if (!list) return list.error();
  std::vector<Volume> kept;
  for (const Volume& v : *list) {
    const bool on_disk = std::any_of(v.Extents.begin(), v.Extents.end(),
                                     [&](const Extent& x) { return x.Disk == n; });
    if (!on_disk) {
      kept.push_back(v);
      continue;
    }
    // Mounted folders inside drive roots go before the roots they may lie in.
    std::vector<std::string> paths = v.Paths;
    std::sort(paths.begin(), paths.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& p : paths) {
      const fs::path folder = hostOf(p);
      if (folder.empty()) continue;
      if (Mounted(folder))
        if (Error e = Unmount(folder)) return e;
      std::error_code ec;
      if (p.size() == 3)
        fs::remove_all(folder, ec);  // a drive: the whole folder goes with the letter
      else
        fs::remove(folder, ec);  // a mount folder: only the emptied folder
      if (ec) return Error::New("cannot remove " + folder.string() + ": " + ec.message());
    }
  }
  if (Error e = WriteVolumes(kept)) return e;
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Error::New("cannot remove " + dir.string() + ": " + ec.message());
  return {};
}

Error MountVolume(std::string_view root, std::string_view volume) {
  if (Root().empty()) return Missing();
  auto list = volumes();
  if (!list) return list.error();
  auto it = std::find_if(list->begin(), list->end(),
                         [&](const Volume& v) { return EqualFold(v.GUID, volume); });
  if (it == list->end()) return Missing();
  const fs::path folder = hostOf(root);
  if (folder.empty() || !root.ends_with('\\')) return sysError(EINVAL);
  for (const Volume& v : *list)
    for (const std::string& p : v.Paths)
      if (EqualFold(p, root)) return sysError(ENOTEMPTY);
  std::error_code ec;
  // A drive root must be free; a folder may exist but must be empty.
  if (fs::exists(folder, ec) && (root.size() == 3 || !fs::is_empty(folder, ec)))
    return sysError(ENOTEMPTY);
  Undo undo;
  if (Error e = showVolume(*it, folder, undo)) return e;
  it->Paths.emplace_back(root);
  if (it->Free == 0) it->Free = freeOf(*it, folder);
  if (Error e = WriteVolumes(*list)) return e;
  undo.keep = true;
  return {};
}

}  // namespace bm::winsys::sim
