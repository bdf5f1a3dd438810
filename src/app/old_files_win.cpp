#include "app/old_files.h"
#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/syserror.h"

namespace bm::app::oldfiles {

bool fixedDrive(std::string_view root) {
  return GetDriveTypeW(ToWide(root).c_str()) == DRIVE_FIXED;
}

Result<int64_t> freeToCaller(std::string_view root) {
  ULARGE_INTEGER available, total, free;
  if (!GetDiskFreeSpaceExW(ToWide(root).c_str(), &available, &total, &free))
    return winsys::LastError();
  return static_cast<int64_t>(available.QuadPart);
}

}  // namespace bm::app::oldfiles
