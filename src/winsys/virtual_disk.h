#pragma once
// A VHDX attached as a disk of this PC, and what choosing where it goes and
// lettering its volumes asks of the system. The Linux build's half is the
// simulated PC's virtual disk service (sim/virtual_disk.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace bm::winsys {

// An attached virtual disk. Destroying it closes its handle, which detaches
// the disk and its drives.
class AttachedDisk {
 public:
  virtual ~AttachedDisk() = default;
  virtual int Number() const = 0;  // the disk number Windows gave it
};

// Hears of a detach that failed (disk is the disk's number). Windows detaches
// as the handle closes and never calls it; the simulated PC's service may.
using DetachFailed = std::function<void(int disk, const Error& e)>;

// OpenVirtualDisk and AttachVirtualDisk: the VHDX at path attached as a disk,
// readable by this PC's users, until the result is destroyed.
Result<std::unique_ptr<AttachedDisk>> AttachVHDX(std::string_view path, DetachFailed detach_failed);
// The number of a "\\.\PhysicalDrive<n>" path; "unexpected disk %q" for any other.
Result<int> PhysicalDriveNumber(std::string_view path);

// GetDriveTypeW says the drive at root ("D:\") is fixed.
bool FixedDrive(std::string_view root);
// The free bytes of the drive at root available to the caller.
Result<int64_t> FreeToCaller(std::string_view root);
// SetVolumeMountPointW: volume (its GUID path) also at root ("X:\").
Error MountVolume(std::string_view root, std::string_view volume);

// Windows attaches no VHDX that NTFS compresses or EFS encrypts, and a file
// made in a folder takes the folder's compression and encryption. PlainFolder
// switches compression off for the folder dir (which exists), so that files
// made in it from now on are stored plainly; an error when Windows refuses
// while the folder stays compressed, or when the folder is encrypted. A file
// system without compression (FAT, exFAT, ReFS) keeps every folder plain.
Error PlainFolder(std::string_view dir);

// A folder's state after compression was asked off.
struct FolderState {
  bool compressed = false;
  bool encrypted = false;
};
// PlainFolder's verdict on dir in that state; refused is the error of the
// request to stop compressing, empty when Windows took it.
Error PlainFolderVerdict(std::string_view dir, FolderState after, const Error& refused);

#ifdef _WIN32
// The security of an attached disk, as SDDL (see AttachVHDX).
extern const wchar_t kAttachedDiskSecurity[];
#endif

}  // namespace bm::winsys
