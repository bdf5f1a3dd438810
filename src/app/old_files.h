#pragma once
// The old-files opener: the program started next to a backup on the stick
// walks the user through opening the old Windows as a drive. The pages, the
// choice of the temporary drive and the record's steps are portable; the
// window shows them through OldControls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pe/backup_info.h"

namespace bm::app {

// Bytes of free space that opening the backup needs: a tenth more than the
// old disk held and 1 GiB, or three times the image and 1 GiB when the old
// disk's use is unknown.
int64_t need(const pe::backupInfo& info);

struct Room {
  std::string root;  // "D:\"; empty when no drive has enough room
  int64_t free = 0;  // the most free bytes of any fixed drive
};
// The fixed drive with the most free bytes, never avoid ("E:", any case).
Room roomiestDrive(std::string_view avoid, int64_t needed);

// What the window shows on the current page.
struct OldView {
  std::string title, body, note;
  std::string primary;  // empty: no primary button
  bool busy = false;
  std::string secondary;
  bool enabled = false;  // the primary button may be pressed

  bool operator==(const OldView&) const = default;
};

enum class OldText { Title, Body, Note, Primary, Secondary };
// The window's controls as the old-files pages use them.
class OldControls {
 public:
  virtual ~OldControls() = default;
  virtual void setText(OldText which, const std::string& text) = 0;
  virtual void showPrimary(bool shown, bool enabled) = 0;
  // Shows or hides the progress bar with its marquee (30 ms step).
  virtual void setBusy(bool busy) = 0;
};
// What was last set on the controls; empty before the first refresh.
struct OldShown {
  std::string title, body, note, primary, secondary;
  std::optional<bool> busy;
};

// An attached virtual disk. Destroying it closes its handle, which detaches
// the disk and its drives.
class AttachedDisk {
 public:
  virtual ~AttachedDisk() = default;
  virtual int number() const = 0;  // the disk number Windows gave it
};

struct oldFiles;
// Makes the backup a drive: runs on the background task without the lock,
// sets done and total as it reads, and on success drive and folder.
using Opening = std::function<Error(const Context& ctx, oldFiles& old)>;

// One per run in old-files mode. The fields from mu to task_id are guarded by it.
struct oldFiles : std::enable_shared_from_this<oldFiles> {
  std::string img;  // the bm-backup folder joined with the backup's file
  pe::backupInfo info;
  Opening opening;

  mutable std::mutex mu;
  int page = 0;  // 0 introduction, 1 opening, 2 open, 3 failed
  int64_t done = 0, total = 0;
  std::string err;
  int64_t need = 0;
  std::string tmpRoot;  // empty when no drive has enough room
  int64_t freeMost = 0;
  std::string tmpDir;
  std::string drive;                    // "F:\"
  std::string folder;                   // the old user's folder, Users, or the drive
  std::unique_ptr<AttachedDisk> vdisk;  // while the copy is attached
  CancelFunc cancel;
  std::thread::id task_id;  // set by the background opening as it begins

  std::thread task;  // the background opening; the window's thread alone uses it

  oldFiles() = default;
  oldFiles(const oldFiles&) = delete;
  oldFiles& operator=(const oldFiles&) = delete;
  ~oldFiles();

  OldView view() const;
  // The primary button: Next on page 0 starts, page 2 shows the folder.
  void primary();
  // Whether the window may close now; on page 1 only after Yes to the
  // question in a message box owned by owner.
  bool canClose(void* owner);
  // As canClose, with confirm asking the question.
  bool closeIf(const std::function<bool()>& confirm);

  // Page 1, and the opening on a background task.
  void start();
  // Converts the image into a VHDX in tmpDir, attaches it, finds the old
  // Windows drive in it and lets this PC's users read the old user folders.
  Error open(const Context& ctx);
  // Page 3 with err's text, logged, then cleanup.
  void fail(const Error& err);
  // Stops the opening, detaches the disk and deletes the temporary folder.
  void cleanup();
  // Shows folder in Explorer.
  void openFolder() const;
};

// Sets on the controls what view gives, each text and the progress bar only
// when it changed.
void refreshOld(const oldFiles& old, OldShown& last, OldControls& controls);

// The opener's record when a valid backup lies in bm-backup next to the
// program file at program; nullptr for the normal mode.
std::shared_ptr<oldFiles> oldFilesAt(std::string_view program);
// oldFilesAt for the running program file.
std::shared_ptr<oldFiles> oldFilesHere();

// The folder to show on drive (a root, "F:\"): Users\<name> when exactly one
// folder of a person is in Users, else Users; the drive itself when Users
// cannot be listed.
std::string oldUserFolder(std::string_view drive);

// The VHDX at path attached as a disk, readable by this PC's users.
Result<std::unique_ptr<AttachedDisk>> attachVHDX(std::string_view path);
// The number of a "\\.\PhysicalDrive<n>" path; "unexpected disk %q" for any other.
Result<int> physicalDriveNumber(std::string_view path);

// The root of the old Windows drive on disk, once its volumes have shown
// (checked every tick): the first lettered volume holding Users, else the
// first lettered one. Volumes without a letter that are not FAT get one.
Result<std::string> oldWindowsDrive(
    const Context& ctx, int disk, std::chrono::milliseconds tick = std::chrono::milliseconds(500));
// Mounts volume (its GUID path) at the highest free drive letter from Z down
// to D; the root, or empty when no letter is free or the mount fails.
std::string giveLetter(std::string_view volume);
// Lets this PC's interactive users read every folder in the drive's Users
// folder; a failing grant is logged and the rest go on.
void grantOldUsers(const Context& ctx, std::string_view drive);

// Deletes dir with everything in it, trying up to tries times with wait
// between failed attempts (a file may be held for a moment); the last error.
Error removeRetrying(std::string_view dir, int tries, std::chrono::milliseconds wait,
                     const std::function<Error(std::string_view)>& remove);

// The platform's part of roomiestDrive.
namespace oldfiles {
// GetDriveTypeW says fixed.
bool fixedDrive(std::string_view root);
// The free bytes available to the caller.
Result<int64_t> freeToCaller(std::string_view root);
// SetVolumeMountPointW: volume (its GUID path) also at root ("X:\").
Error mountVolume(std::string_view root, std::string_view volume);
}  // namespace oldfiles

}  // namespace bm::app
