// The simulated PC's side: volume sizes from volumes.json, folders below the
// simulated drives.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/facts.h"
#include "winsys/file.h"
#include "winsys/sim.h"
#include "winsys/syserror.h"

namespace bm::app {

namespace fs = std::filesystem;
namespace sim = winsys::sim;

// The GUID path must match the record exactly, trailing backslash included; an unknown volume is
// an error, not zero bytes.
Result<volumeSpace> spaceOf(std::string_view volume) {
  auto volumes = sim::Read<std::vector<sim::Volume>>("volumes.json");
  if (!volumes) return volumes.error();
  for (const sim::Volume& v : *volumes)
    if (v.GUID == volume) return volumeSpace{.total = v.Total, .free = v.Free};
  return sim::Missing();
}

Error makeFolder(std::string_view path) {
  // Mode 0700 keeps other users out. A folder that already exists is an error, and parents are not
  // created.
  if (::mkdir(winsys::LocalPath(path).c_str(), 0700) == 0) return {};
  return Errorf("mkdir {}: {}", path, winsys::SystemMessage(static_cast<uint32_t>(errno)));
}

void removeFolder(std::string_view path) {
  std::error_code ec;
  // The error code keeps remove_all from throwing; a failure goes unreported.
  fs::remove_all(winsys::LocalPath(path), ec);
}

std::vector<std::string> fileNames(std::string_view folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable folder gives an empty list; an error midway ends the loop with the names found
  // so far.
  for (fs::directory_iterator it(winsys::LocalPath(folder), ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
  return names;
}

}  // namespace bm::app
