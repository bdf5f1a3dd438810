#include "testing/ext4_mount.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "testing/format_volume.h"
#include "testing/temp_dir.h"
#include "winsys/fd_posix.h"
#include "winsys/sim/virtual_disk.h"
#include "winsys/syserror.h"

namespace bm::testing {

namespace fs = std::filesystem;

namespace {

// Where the file's byte at offset lies in the file system's device (the
// image file), and how many bytes from there on are in the same extent.
Result<std::pair<int64_t, int64_t>> placeOf(int fd, int64_t offset) {
  constexpr size_t kExtents = 64;
  std::vector<uint8_t> room(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
  auto* map = reinterpret_cast<fiemap*>(room.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;  // the delayed allocations made first
  map->fm_extent_count = kExtents;
  if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0) return winsys::LastError("fiemap");
  for (uint32_t i = 0; i < map->fm_mapped_extents; i++) {
    const fiemap_extent& e = map->fm_extents[i];
    const auto logical = static_cast<int64_t>(e.fe_logical);
    if (offset < logical || offset >= logical + static_cast<int64_t>(e.fe_length)) continue;
    constexpr uint32_t kNotInPlace = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                     FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE |
                                     FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_UNWRITTEN;
    if (e.fe_flags & kNotInPlace) return Errorf("byte {} has no place of its own yet", offset);
    return std::pair{static_cast<int64_t>(e.fe_physical) + (offset - logical),
                     logical + static_cast<int64_t>(e.fe_length) - offset};
  }
  return Errorf("byte {} lies in none of the file's first {} extents", offset, kExtents);
}

}  // namespace

std::string Ext4Mount::Missing() {
  static std::once_flag once;
  static std::string why;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      why = "mounting ext4 needs root (loop devices): this test runs as uid " +
            std::to_string(::geteuid());
      return;
    }
    for (const char* need : {"/dev/loop-control", "/usr/sbin/mkfs.ext4"})
      if (!fs::exists(need)) {
        why = std::string("mounting ext4 needs loop devices and mkfs.ext4: no ") + need;
        return;
      }
    TempDir dir;
    fs::create_directories(dir / "m");
    auto m = Make(dir / "probe.ext4", 8 << 20, dir / "m");
    if (!m) why = "cannot mount an ext4 here: " + m.error().text();
  });
  return why;
}

Result<std::unique_ptr<Ext4Mount>> Ext4Mount::Make(const fs::path& image, int64_t bytes,
                                                   const fs::path& folder,
                                                   std::string_view options) {
  std::error_code ec;
  { std::ofstream(image, std::ios::binary | std::ios::trunc); }
  fs::resize_file(image, static_cast<uintmax_t>(bytes), ec);
  if (ec) return Error::New("cannot make " + image.string() + ": " + ec.message());
  if (Error e = RunTool("/usr/sbin/mkfs.ext4", {"-q", "-F", image.string()}))
    return Wrapf(e, "mkfs.ext4: {}", e);
  std::string how = "loop";
  if (!options.empty()) how += "," + std::string(options);
  if (Error e = RunTool("/bin/mount", {"-t", "ext4", "-o", how, image.string(), folder.string()}))
    return Wrapf(e, "mount: {}", e);
  return std::unique_ptr<Ext4Mount>(new Ext4Mount(image, folder));
}

Ext4Mount::~Ext4Mount() {
  // Nothing to do about a mount that stays but say so: the test has ended.
  if (Error e = winsys::sim::Unmount(folder_))
    std::fprintf(stderr, "unmounting %s: %s\n", folder_.c_str(), e.text().c_str());
}

Error Ext4Mount::ChangeOnDevice(const fs::path& file, int64_t offset,
                                std::span<const uint8_t> bytes) {
  winsys::Fd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return winsys::LastPathError("open", file.string());
  auto place = placeOf(in.get(), offset);
  if (!place) return place.error();
  if (place->second < static_cast<int64_t>(bytes.size()))
    return Errorf("bytes {} to {} cross an extent's end", offset, offset + bytes.size());
  // Freezing writes back everything, the journal's copies of data included,
  // so that nothing the file system writes later lands over the change.
  winsys::Fd root(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return winsys::LastPathError("open", folder_.string());
  if (::ioctl(root.get(), FIFREEZE, 0) != 0) return winsys::LastError("freeze");
  if (::ioctl(root.get(), FITHAW, 0) != 0) return winsys::LastError("thaw");
  // The loop device reads the image file through the host's cache, which this
  // write goes to; flushed for a loop device that reads past it.
  winsys::Fd device(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
  if (device.get() < 0) return winsys::LastPathError("open", image_.string());
  if (::pwrite(device.get(), bytes.data(), bytes.size(), place->first) !=
      static_cast<ssize_t>(bytes.size()))
    return winsys::LastPathError("write", image_.string());
  if (::fsync(device.get()) != 0) return winsys::LastPathError("flush", image_.string());
  return {};
}

Result<std::unique_ptr<CachePin>> CachePin::Make(const fs::path& file) {
  winsys::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return winsys::LastError("open " + file.string());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return winsys::LastError("stat " + file.string());
  const auto length = static_cast<size_t>(st.st_size);
  void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (at == MAP_FAILED) return winsys::LastError("mmap " + file.string());
  if (::mlock(at, length) != 0) {
    Error e = winsys::LastError("mlock " + file.string());
    ::munmap(at, length);
    return e;
  }
  return std::unique_ptr<CachePin>(new CachePin(at, length));
}

CachePin::~CachePin() {
  // The pages stay mapped until here; unmapping unlocks them.
  ::munmap(at_, length_);
}

}  // namespace bm::testing
