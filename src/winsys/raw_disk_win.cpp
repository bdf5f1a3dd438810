// \\.\PhysicalDrive<n>, uncached: what the program writes reaches the disk
// itself, not the system's cache.

#include "base/win/windows.h"

#include <winioctl.h>

#include <string>

#include "base/utf16.h"
#include "winsys/raw_disk.h"
#include "winsys/raw_disk_device.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<DiskDevice> OpenDiskDevice(int number, DiskAccess access, DiskWay way) {
  std::string path = "\\\\.\\PhysicalDrive" + std::to_string(number);
  std::wstring wide = ToWide(path);
  const DWORD rights = GENERIC_READ | (access.write ? GENERIC_WRITE : 0);
  const DWORD share =
      (access.share_read ? FILE_SHARE_READ : 0) | (access.share_write ? FILE_SHARE_WRITE : 0);
  // Images are written through; a measured write ends with a flush instead,
  // whose time is part of the measure.
  const DWORD flags =
      FILE_FLAG_NO_BUFFERING | (way == DiskWay::kGathered ? FILE_FLAG_WRITE_THROUGH : 0);
  HANDLE h = CreateFileW(wide.c_str(), rights, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastPathError("open", path);
  // The file owns the handle from here, on every way out.
  File file(path, reinterpret_cast<intptr_t>(h));
  // Any handle of the disk may ask its geometry, whatever its access.
  DISK_GEOMETRY_EX geometry{};
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry,
                       &returned, nullptr))
    return LastPathError("open", path);
  return DiskDevice{.file = std::move(file),
                    .path = path,
                    .size = geometry.DiskSize.QuadPart,
                    .sector = static_cast<int64_t>(geometry.Geometry.BytesPerSector),
                    .aligned_memory = true};
}

// One synchronous request with its offset in it; the device itself ends the
// disk.
Result<size_t> ExactDisk::Transfer(bool write, std::span<uint8_t> buf, int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD moved = 0;
  const auto size = static_cast<DWORD>(buf.size());
  BOOL ok = write ? WriteFile(handleOf(file_.handle_), buf.data(), size, &moved, &o)
                  : ReadFile(handleOf(file_.handle_), buf.data(), size, &moved, &o);
  if (!ok) return LastPathError(write ? "write" : "read", path_);
  return static_cast<size_t>(moved);
}

Error ExactDisk::Flush() {
  if (!FlushFileBuffers(handleOf(file_.handle_))) return LastPathError("flush", path_);
  return {};
}

}  // namespace bm::winsys
