#include "base/win/windows.h"

#include <winioctl.h>

#include <memory>
#include <string>
#include <vector>

#include "base/utf16.h"
#include "base/win/handle.h"
#include "windisk/volume_locks.h"
#include "windisk/windisk.h"
#include "winsys/syserror.h"

namespace bm::windisk {

namespace {

// The volumes stay dismounted while their handles are open.
class HeldVolumes : public VolumeLocks {
 public:
  std::vector<std::unique_ptr<win::Handle>> held;
};

}  // namespace

Result<std::unique_ptr<VolumeLocks>> LockVolumes(int disk) {
  auto locks = std::make_unique<HeldVolumes>();
  for (const Volume& v : VolumesTouching(disk).Volumes) {
    std::string path = v.GUIDPath;
    if (path.ends_with('\\')) path.pop_back();  // the volume itself, not its root folder
    std::wstring wide = ToWide(path);
    auto h = std::make_unique<win::Handle>(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                       OPEN_EXISTING, 0, nullptr));
    if (!h->get()) return winsys::LastPathError("open", path);
    DWORD returned = 0;
    // A volume that something holds open cannot be locked; dismounting it
    // still takes it from its file system, which is what the writes need.
    (void)DeviceIoControl(h->get(), FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    if (!DeviceIoControl(h->get(), FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned,
                         nullptr))
      return winsys::LastPathError("dismount", path);
    locks->held.push_back(std::move(h));
  }
  return std::unique_ptr<VolumeLocks>(std::move(locks));
}

}  // namespace bm::windisk
