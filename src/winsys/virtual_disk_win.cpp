#include "base/utf16.h"
#include "base/win/handle.h"
#include "base/win/windows.h"
#include "winsys/syserror.h"
#include "winsys/virtual_disk.h"

#include <sddl.h>
#include <virtdisk.h>

namespace bm::winsys {

namespace {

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
  // VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT, spelled out: the import library
  // does not carry the GUID.
  constexpr GUID kMicrosoft{
      0xEC984AEC, 0xA0F9, 0x47E9, {0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B}};
  VIRTUAL_STORAGE_TYPE type{VIRTUAL_STORAGE_TYPE_DEVICE_VHDX, kMicrosoft};
  win::Handle disk;
  DWORD code = OpenVirtualDisk(&type, ToWide(path).c_str(), VIRTUAL_DISK_ACCESS_ALL,
                               OPEN_VIRTUAL_DISK_FLAG_NONE, nullptr, disk.out());
  if (code != ERROR_SUCCESS) {
    disk.release();  // nothing was opened
    return SystemError(code);
  }

  // Owner and group Administrators; full access for SYSTEM and the
  // Administrators, read and execute for the interactive users.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"O:BAG:BAD:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGX;;;IU)", SDDL_REVISION_1, &descriptor,
          nullptr))
    return LastError();
  ATTACH_VIRTUAL_DISK_PARAMETERS parameters{};
  parameters.Version = ATTACH_VIRTUAL_DISK_VERSION_1;
  // No flags: the disk stays attached only while the handle is open.
  code = AttachVirtualDisk(disk.get(), descriptor, ATTACH_VIRTUAL_DISK_FLAG_NONE, 0, &parameters,
                           nullptr);
  LocalFree(descriptor);
  if (code != ERROR_SUCCESS) return SystemError(code);

  wchar_t physical[260] = {};
  ULONG bytes = sizeof(physical);
  code = GetVirtualDiskPhysicalPath(disk.get(), &bytes, physical);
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

}  // namespace bm::winsys
