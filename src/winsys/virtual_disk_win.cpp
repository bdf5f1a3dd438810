#include "base/utf16.h"
#include "base/win/handle.h"
#include "base/win/windows.h"
#include "winsys/syserror.h"
#include "winsys/system_function_win.h"
#include "winsys/virtual_disk.h"

#include <sddl.h>
#include <virtdisk.h>
#include <winioctl.h>

namespace bm::winsys {

// Owner and group the Administrators; full access for SYSTEM and the
// Administrators; read, execute and write-attributes for the interactive
// users. Explorer, which runs as the user, needs to write attributes on the
// drive, else it calls the old Windows' Recycle Bin corrupted and offers to
// empty it. SDDL has no name for FILE_WRITE_ATTRIBUTES (0x100), so the users'
// rights are a number: GENERIC_READ | GENERIC_EXECUTE | FILE_WRITE_ATTRIBUTES.
const wchar_t kAttachedDiskSecurity[] = L"O:BAG:BAD:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0xa0000100;;;IU)";

namespace {

// The virtual disk service is bound by name: a Windows without virtdisk.dll
// (some Windows PE images) still starts the program and its other commands.
constexpr wchar_t kVirtDisk[] = L"virtdisk.dll";
constexpr char kOpenVirtualDisk[] = "OpenVirtualDisk";
constexpr char kAttachVirtualDisk[] = "AttachVirtualDisk";
constexpr char kGetVirtualDiskPhysicalPath[] = "GetVirtualDiskPhysicalPath";
// decltype names the declared types without linking to the functions.
using OpenVirtualDiskFn = decltype(&::OpenVirtualDisk);
using AttachVirtualDiskFn = decltype(&::AttachVirtualDisk);
using GetVirtualDiskPhysicalPathFn = decltype(&::GetVirtualDiskPhysicalPath);

Error missingFunction(const char* name) {
  Error e = SystemError(ERROR_PROC_NOT_FOUND);
  return Wrapf(e, "this Windows has no virtual disk service ({} of virtdisk.dll): {}", name, e);
}

// The handle of an attached disk: the disk stays attached while it is open.
class WindowsAttachedDisk : public AttachedDisk {
 public:
  WindowsAttachedDisk(HANDLE handle, int number) : handle_(handle), number_(number) {}
  int Number() const override { return number_; }

 private:
  win::Handle handle_;
  int number_;
};

}  // namespace

Result<std::unique_ptr<AttachedDisk>> AttachVHDX(std::string_view path, DetachFailed) {
  auto open = BoundFunction<OpenVirtualDiskFn, kOpenVirtualDisk>(kVirtDisk);
  auto attach = BoundFunction<AttachVirtualDiskFn, kAttachVirtualDisk>(kVirtDisk);
  auto physical_path =
      BoundFunction<GetVirtualDiskPhysicalPathFn, kGetVirtualDiskPhysicalPath>(kVirtDisk);
  if (!open) return missingFunction(kOpenVirtualDisk);
  if (!attach) return missingFunction(kAttachVirtualDisk);
  if (!physical_path) return missingFunction(kGetVirtualDiskPhysicalPath);

  // VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT, spelled out: the GUID lives in
  // virtdisk's import library, which the program does not link.
  constexpr GUID kMicrosoft{
      0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};
  VIRTUAL_STORAGE_TYPE type{VIRTUAL_STORAGE_TYPE_DEVICE_VHDX, kMicrosoft};
  win::Handle disk;
  DWORD code = open(&type, ToWide(path).c_str(), VIRTUAL_DISK_ACCESS_ALL,
                    OPEN_VIRTUAL_DISK_FLAG_NONE, nullptr, disk.out());
  if (code != ERROR_SUCCESS) {
    disk.release();  // nothing was opened
    return SystemError(code);
  }

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kAttachedDiskSecurity, SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return LastError();
  ATTACH_VIRTUAL_DISK_PARAMETERS parameters{};
  parameters.Version = ATTACH_VIRTUAL_DISK_VERSION_1;
  // No flags: the disk stays attached only while the handle is open.
  code = attach(disk.get(), descriptor, ATTACH_VIRTUAL_DISK_FLAG_NONE, 0, &parameters, nullptr);
  LocalFree(descriptor);
  if (code != ERROR_SUCCESS) return SystemError(code);

  wchar_t physical[260] = {};
  ULONG bytes = sizeof(physical);
  code = physical_path(disk.get(), &bytes, physical);
  if (code != ERROR_SUCCESS) return SystemError(code);
  auto number = PhysicalDriveNumber(FromWide(physical));
  if (!number) return number.error();
  return std::unique_ptr<AttachedDisk>(
      std::make_unique<WindowsAttachedDisk>(disk.release(), *number));
}

bool FixedDrive(std::string_view root) {
  return GetDriveTypeW(ToWide(root).c_str()) == DRIVE_FIXED;
}

Result<int64_t> FreeToCaller(std::string_view root) {
  ULARGE_INTEGER available, total, free;
  if (!GetDiskFreeSpaceExW(ToWide(root).c_str(), &available, &total, &free)) return LastError();
  return static_cast<int64_t>(available.QuadPart);
}

Error MountVolume(std::string_view root, std::string_view volume) {
  if (!SetVolumeMountPointW(ToWide(root).c_str(), ToWide(volume).c_str())) return LastError();
  return {};
}

Error PlainFolder(std::string_view dir) {
  // Backup semantics open a folder; compression needs read and write access.
  win::Handle folder(CreateFileW(ToWide(dir).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.get()) return LastPathError("open", dir);
  USHORT none = COMPRESSION_FORMAT_NONE;
  DWORD returned = 0;
  Error refused;
  if (!DeviceIoControl(folder.get(), FSCTL_SET_COMPRESSION, &none, sizeof(none), nullptr, 0,
                       &returned, nullptr))
    refused = LastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(folder.get(), &info)) return LastPathError("stat", dir);
  return PlainFolderVerdict(dir,
                            {.compressed = (info.dwFileAttributes & FILE_ATTRIBUTE_COMPRESSED) != 0,
                             .encrypted = (info.dwFileAttributes & FILE_ATTRIBUTE_ENCRYPTED) != 0},
                            refused);
}

}  // namespace bm::winsys
