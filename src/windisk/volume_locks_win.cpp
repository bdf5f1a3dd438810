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

// A volume opened for direct access; its lock, once taken, lasts until the
// handle closes.
class WinVolume : public OpenVolume {
 public:
  explicit WinVolume(HANDLE h) : h_(h) {}
  bool opened() const { return h_.get() != nullptr; }

  Error Lock() override { return control(FSCTL_LOCK_VOLUME); }
  Error Dismount() override { return control(FSCTL_DISMOUNT_VOLUME); }

 private:
  Error control(DWORD code) {
    DWORD returned = 0;
    if (!DeviceIoControl(h_.get(), code, nullptr, 0, nullptr, 0, &returned, nullptr))
      return winsys::LastError();
    return {};
  }

  win::Handle h_;
};

// The volumes stay dismounted while their handles are open.
class HeldVolumes : public VolumeLocks {
 public:
  std::vector<std::unique_ptr<WinVolume>> held;
};

}  // namespace

Result<std::unique_ptr<VolumeLocks>> LockVolumes(const Context& ctx, int disk, Clock& clock) {
  auto locks = std::make_unique<HeldVolumes>();
  for (const Volume& v : VolumesTouching(disk).Volumes) {
    std::string path = v.GUIDPath;
    if (path.ends_with('\\')) path.pop_back();  // the volume itself, not its root folder
    std::wstring wide = ToWide(path);
    auto volume = std::make_unique<WinVolume>(
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr));
    if (!volume->opened()) return winsys::LastPathError("open", path);
    auto taken = TakeVolume(ctx, path, *volume, clock);
    if (!taken) return taken.error();
    if (!taken->empty()) locks->unlocked.push_back(std::move(*taken));
    locks->held.push_back(std::move(volume));
  }
  return std::unique_ptr<VolumeLocks>(std::move(locks));
}

}  // namespace bm::windisk
