#include "winsys/sim/volume_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/endian.h"
#include "base/text.h"

namespace bm::winsys::sim {

namespace fs = std::filesystem;

namespace {

// How much a file may grow between two counts of what the volume's files
// take, so that files written side by side cannot overfill it by more.
constexpr int64_t kRecount = int64_t{16} << 20;

// The first sector of a partition, or nothing when it cannot be read whole.
std::optional<std::array<uint8_t, 512>> bootSector(const fs::path& data, int64_t offset) {
  int fd = ::open(data.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<uint8_t, 512> sector;
  ssize_t n = ::pread(fd, sector.data(), sector.size(), offset);
  ::close(fd);
  if (n != static_cast<ssize_t>(sector.size()) || sector[510] != 0x55 || sector[511] != 0xAA)
    return std::nullopt;
  return sector;
}

}  // namespace

std::optional<FileSystemRoom> RoomOf(const fs::path& data, int64_t offset, int64_t length,
                                     std::string_view fs) {
  auto sector = bootSector(data, offset);
  if (!sector) return std::nullopt;
  std::span<const uint8_t> s(*sector);
  const int64_t bytes = le::Load<uint16_t>(s, 11);
  const uint8_t per_cluster = s[13];
  if (EqualFold(fs, "FAT32") && std::equal(s.begin() + 82, s.begin() + 87, "FAT32")) {
    const int64_t cluster = bytes * per_cluster;
    const int64_t tables = le::Load<uint16_t>(s, 14) + int64_t{s[16]} * le::Load<uint32_t>(s, 36);
    if (cluster <= 0) return std::nullopt;
    // The root folder takes the first cluster.
    return FileSystemRoom{.bytes = std::max<int64_t>(0, length - tables * bytes - cluster),
                          .cluster = cluster};
  }
  if (EqualFold(fs, "NTFS") && std::equal(s.begin() + 3, s.begin() + 7, "NTFS")) {
    // A count above 0x80 is a negative power of two: clusters past 64 KiB.
    const int64_t cluster =
        per_cluster > 0x80 ? int64_t{1} << (256 - per_cluster) : bytes * per_cluster;
    if (cluster <= 0) return std::nullopt;
    // About what its own tables take.
    return FileSystemRoom{.bytes = length - length / 100, .cluster = cluster};
  }
  return std::nullopt;
}

Error PullDisk(int64_t number) {
  auto list = Read<std::vector<Volume>>("volumes.json");
  std::vector<Volume> kept;
  std::vector<std::string> roots;
  for (Volume& v : list ? *list : std::vector<Volume>{}) {
    bool on_disk =
        std::ranges::any_of(v.Extents, [&](const Extent& e) { return e.Disk == number; });
    if (!on_disk) {
      kept.push_back(std::move(v));
      continue;
    }
    for (const std::string& p : v.Paths) roots.push_back(p);
  }
  if (list)
    if (Error e = WriteVolumes(kept)) return e;
  std::error_code ec;
  for (const std::string& root : roots) fs::remove_all(HostPath(root), ec);
  fs::remove_all(Root() / "disks" / std::to_string(number), ec);
  if (ec) return Errorf("pulling disk {}: {}", number, ec.message());
  return {};
}

std::shared_ptr<VolumeRules> VolumeRules::For(std::string_view windows_path, bool writing) {
  if (HostPath(windows_path).empty()) return nullptr;
  auto list = Read<std::vector<Volume>>("volumes.json");
  if (!list) return nullptr;
  const std::string path = Backslashed(windows_path);
  const auto [volume, mount] = VolumeOf(*list, path);
  if (!volume || volume->Extents.empty() || !volume->Image.empty()) return nullptr;

  const fs::path disk_dir = Root() / "disks" / std::to_string(volume->Extents[0].Disk);
  auto disk = ReadText(disk_dir / "disk.json");
  auto info = disk ? json::Parse<Disk>(*disk) : Result<Disk>(disk.error());
  const bool removable = info && info->Removable;
  // A fixed disk's NTFS has nothing to keep here (it is not pulled, and its
  // free bytes stay as recorded): its files' transfers cost nothing extra.
  if (!removable && !EqualFold(volume->FS, "FAT32")) return nullptr;

  std::shared_ptr<VolumeRules> rules(new VolumeRules());
  rules->guid_ = volume->GUID;
  rules->disk_ = volume->Extents[0].Disk;
  rules->disk_dir_ = disk_dir;
  rules->drive_ = HostPath(mount);
  rules->rel_ = ToLower(path.size() > mount.size() ? path.substr(mount.size()) : "");
  rules->fat32_ = EqualFold(volume->FS, "FAT32");
  rules->writing_ = writing;
  // A test's pull.json that does not parse pulls nothing.
  if (auto pull = ReadText(rules->disk_dir_ / "pull.json"))
    if (auto parsed = json::Parse<Pull>(*pull)) rules->pull_ = *parsed;
  if (removable && volume->Extents.size() == 1) {
    const Extent& e = volume->Extents[0];
    if (auto room = RoomOf(rules->disk_dir_ / "data", e.Offset, e.Length, volume->FS)) {
      rules->room_ = room->bytes;
      rules->cluster_ = room->cluster;
    }
  }
  return rules;
}

uint32_t VolumeRules::Present() const {
  std::error_code ec;
  return fs::exists(disk_dir_ / "disk.json", ec) ? 0 : ENODEV;
}

uint32_t VolumeRules::Grow(int64_t size, int64_t grown_to) {
  if (uint32_t code = Present()) return code;
  if (grown_to <= size) return 0;
  if (fat32_ && grown_to > kLargestFAT32File) return ENOSPC;
  if (pull_ && rel_ == ToLower(Backslashed(pull_->File)) && grown_to > pull_->After) {
    // The device goes whatever the pull's own trouble; the write fails either way.
    (void)PullDisk(disk_);
    return ENODEV;
  }
  if (!room_) return 0;
  const int64_t need = clusters(grown_to) - clusters(size);
  if (need <= budget_) {
    budget_ -= need;
    return 0;
  }
  const int64_t free = *room_ - used();
  if (need > free) return ENOSPC;
  budget_ = std::max(std::min(free, kRecount), need) - need;
  return 0;
}

uint32_t VolumeRules::Written(int64_t size) const {
  if (uint32_t code = Present()) return code;
  if (fat32_ && size > kLargestFAT32File) return ENOSPC;
  if (room_ && used() > *room_) return ENOSPC;
  return 0;
}

int64_t VolumeRules::used() const {
  // The root folder's first cluster is the file system's own.
  return std::max<int64_t>(0, folderUsed(drive_) - cluster_);
}

int64_t VolumeRules::folderUsed(const fs::path& dir) const {
  // A folder's entries take 32 bytes each, and one more for each 13
  // characters of a long name; "." and ".." come first.
  int64_t entries = 64, below = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) {
    const int64_t name = static_cast<int64_t>(it->path().filename().string().size());
    entries += 32 * (1 + (name + 12) / 13);
    std::error_code stat_ec;
    if (it->is_directory(stat_ec)) {
      below += folderUsed(it->path());
    } else if (it->is_regular_file(stat_ec)) {
      auto size = it->file_size(stat_ec);
      if (!stat_ec) below += clusters(static_cast<int64_t>(size));
    }
  }
  return clusters(entries) + below;
}

void VolumeRules::Settle() {
  if (!writing_ || !room_ || Present() != 0) return;
  auto list = Read<std::vector<Volume>>("volumes.json");
  if (!list) return;
  const int64_t free = std::max<int64_t>(0, *room_ - used());
  for (Volume& v : *list) {
    if (v.GUID != guid_) continue;
    if (v.Free == free) return;
    v.Free = free;
    // The free bytes are a record for readers; a failed write leaves the last one.
    (void)WriteVolumes(*list);
    return;
  }
}

}  // namespace bm::winsys::sim
