#pragma once
// The old-files opener: the program started next to a backup on the stick
// walks the user through opening the old Windows as a drive. The pages and
// the record's steps are portable; the window shows them through
// OldControls.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "uploadapi/backup_info.h"
#include "winsys/virtual_disk.h"

namespace bm::app {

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

struct oldFiles;
// Makes the backup a drive: runs on the background task without the lock,
// sets done and total as it reads, and on success drive and folder.
using Opening = std::function<Error(const Context& ctx, oldFiles& old)>;

// One per run in old-files mode. The fields from mu to task_id are guarded by it.
struct oldFiles : std::enable_shared_from_this<oldFiles> {
  std::string img;  // the bm-backup folder joined with the backup's file
  uploadapi::backupInfo info;
  Opening opening;

  mutable std::mutex mu;
  int page = 0;  // 0 introduction, 1 opening, 2 open, 3 failed
  int64_t done = 0, total = 0;
  std::string err;
  int64_t need = 0;
  std::string tmpRoot;  // empty when no drive has enough room
  int64_t freeMost = 0;
  std::string tmpDir;
  std::string drive;                            // "F:\"
  std::string folder;                           // the old user's folder, Users, or the drive
  std::unique_ptr<winsys::AttachedDisk> vdisk;  // while the copy is attached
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

// oldFilesAt for the running program file.
std::shared_ptr<oldFiles> oldFilesHere();

}  // namespace bm::app
