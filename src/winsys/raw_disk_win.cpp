// \\.\PhysicalDrive<n>, uncached and written through: what the program writes
// reaches the disk itself, not the system's cache.

#include "base/win/windows.h"

#include <winioctl.h>

#include <string>

#include "base/utf16.h"
#include "winsys/raw_disk.h"
#include "winsys/syserror.h"

namespace bm::winsys {

Result<RawDisk::Device> RawDisk::openDevice(int number) {
  std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  std::wstring wide = ToWide(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastPathError("open", path);
  // The file owns the handle from here, on every way out.
  File file(path, reinterpret_cast<intptr_t>(h));
  DISK_GEOMETRY_EX geometry{};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry,
                       &returned, nullptr))
    return LastPathError("open", path);
  return Device{.file = std::move(file),
                .path = path,
                .size = geometry.DiskSize.QuadPart,
                .sector = static_cast<int64_t>(geometry.Geometry.BytesPerSector),
                .aligned_memory = true};
}

}  // namespace bm::winsys
