// The simulated PC's system disk: the disk under C: in volumes.json, whose
// data file is sparse. Its holes stand in for the free clusters that a real
// volume's bitmap names, so they are stored as zeros without being read.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "marrowby/capture.h"
#include "winsys/file.h"
#include "winsys/sim/sim.h"
#include "winsys/syserror.h"

namespace bm::marrowby {

namespace sim = winsys::sim;

namespace {

// Reads the data file at offsets; bytes past its end read as zeros, as the
// disk's do.
class DataFile : public io::ReaderAt {
 public:
  explicit DataFile(winsys::File& f) : f_(f) {}
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    while (!buf.empty()) {
      auto n = f_.ReadAt(buf, offset);
      if (!n) return n.error();
      if (*n == 0) {
        std::ranges::fill(buf, 0);
        break;
      }
      buf = buf.subspan(*n);
      offset += static_cast<int64_t>(*n);
    }
    return {};
  }

 private:
  winsys::File& f_;
};

// The data extents of the file below size, from SEEK_DATA and SEEK_HOLE.
Result<std::vector<mrby::Extent>> DataExtents(int fd, int64_t size) {
  std::vector<mrby::Extent> out;
  off_t at = 0;
  while (at < size) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      if (errno == EINVAL && at == 0) return std::vector<mrby::Extent>{{0, size}};
      return winsys::LastError("finding the disk's data");
    }
    if (data >= size) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return winsys::LastError("finding the disk's holes");
    hole = std::min<off_t>(hole, size);
    mrby::AddExtent(out, {data, hole - data});
    at = hole;
  }
  return out;
}

std::string ComputerName() {
  if (const char* name = std::getenv("COMPUTERNAME"); name && *name) return name;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return "";
}

}  // namespace

Result<mrby::CaptureResult> CaptureSystemDisk(const Context& ctx, std::string_view path,
                                              mrby::LineWriter& report) {
  report.Phase("Finding the system disk");
  if (sim::Root().empty())
    return Error::New("this PC cannot be captured: there is no simulated PC (BRINDLEMOOR_SIM)");
  auto all = sim::Read<std::vector<sim::Volume>>("volumes.json");
  if (!all) return Wrapf(all.error(), "reading the volumes: {}", all.error());
  int64_t number = -1;
  for (const sim::Volume& v : *all)
    for (const std::string& p : v.Paths)
      if (EqualFold(p, "C:\\") && !v.Extents.empty()) number = v.Extents.front().Disk;
  if (number < 0) return Error::New("no disk holds the volume of C:");
  const std::string dir = "disks/" + std::to_string(number);
  auto disk = sim::Read<sim::Disk>(dir + "/disk.json");
  if (!disk) return Wrapf(disk.error(), "reading disk {}: {}", number, disk.error());
  if (disk->Size <= 0) return Errorf("disk {} has no size", number);

  const std::string data_path = (sim::Root() / dir / "data").string();
  const int fd = ::open(data_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return winsys::LastPathError("open", data_path);
  winsys::File file(data_path, fd);  // closes fd on every way out
  DataFile data(file);

  std::vector<VolumeFacts> volumes;
  for (const sim::Volume& v : *all)
    for (const sim::Extent& e : v.Extents)
      if (e.Disk == number) volumes.push_back({e.Offset, e.Length, v.FS, v.Label, v.Paths});
  const int64_t sector = disk->Sector > 0 ? disk->Sector : 512;
  auto meta = DescribeDisk(data, {disk->Size, sector, sector, disk->Vendor + " " + disk->Product},
                           volumes, ComputerName());
  if (!meta) return meta.error();

  report.Phase("Finding the disk's data");
  auto extents = DataExtents(fd, disk->Size);
  if (!extents) return extents.error();
  auto plan = mrby::MakePlan(disk->Size, 0, {{0, disk->Size, 0, 0, std::move(*extents)}});
  if (!plan) return plan.error();

  report.Phase("Copying the disk");
  io::ReaderAt* sources[] = {&data};
  return WriteImageFile(ctx, path, *plan, sources, *meta, report);
}

}  // namespace bm::marrowby
