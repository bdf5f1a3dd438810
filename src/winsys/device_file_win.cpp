// Opened without the system's buffering, so that every read goes to the
// device; such reads take whole sectors at sector offsets into memory aligned
// to the physical sector. The sector sizes come from the file's storage
// information (Windows 8 on), else from its volume's free-space answer, which
// gives the logical sector alone. A sequential-scan hint would only steer a
// cache that these reads do not use.

#include <algorithm>
#include <string>

#include "base/utf16.h"
#include "base/win/windows.h"
#include "winsys/device_file.h"
#include "winsys/syserror.h"

namespace bm::winsys {

namespace {

HANDLE handleOf(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Others may go on writing, renaming and deleting it meanwhile, as with the
// program's other files.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The larger of the logical and the physical sector; 0 when unknown.
size_t sectorOf(HANDLE h, const std::wstring& path) {
  FILE_STORAGE_INFO info{};
  if (GetFileInformationByHandleEx(h, FileStorageInfo, &info, sizeof info))
    return std::max<size_t>(info.LogicalBytesPerSector, info.PhysicalBytesPerSectorForAtomicity);
  wchar_t root[MAX_PATH + 1];
  DWORD per_cluster, bytes, free_clusters, clusters;
  if (GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1) &&
      GetDiskFreeSpaceW(root, &per_cluster, &bytes, &free_clusters, &clusters))
    return bytes;
  return 0;
}

}  // namespace

Result<DeviceFile::Opened> DeviceFile::openDevice(std::string_view path) {
  const std::wstring wide = ToWide(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_NO_BUFFERING, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastPathError("open", path);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) {
    Error e = LastPathError("stat", path);
    CloseHandle(h);  // the error that made us give up is the one to tell
    return e;
  }
  // Unknown sizes: a page, a whole number of every sector in use.
  const size_t sector = sectorOf(h, wide);
  return Opened{.handle = reinterpret_cast<intptr_t>(h),
                .size = size.QuadPart,
                .unit = std::max<size_t>(sector, 4096)};
}

Result<size_t> DeviceFile::readDevice(std::span<uint8_t> buf, int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  // A piece is far below the 4 GiB that one call can move.
  DWORD got = 0;
  if (!ReadFile(handleOf(handle_), buf.data(), static_cast<DWORD>(buf.size()), &got, &at)) {
    const DWORD code = LastErrorCode();
    if (code == ERROR_HANDLE_EOF) return size_t{0};
    return PathError("read", path_, code);
  }
  return size_t{got};
}

void DeviceFile::closeDevice() {
  // A file read only has nothing left to report at its close.
  if (handle_ != -1) CloseHandle(handleOf(handle_));
  handle_ = -1;
}

}  // namespace bm::winsys
