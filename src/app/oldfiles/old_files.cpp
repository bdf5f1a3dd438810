#include "app/oldfiles/pages.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <vector>

#include "app/desktop.h"
#include "app/oldfiles/grant.h"
#include "app/oldfiles/letters.h"
#include "app/oldfiles/pages_internal.h"
#include "app/oldfiles/remove_retrying.h"
#include "app/oldfiles/room.h"
#include "app/pc/isos.h"
#include "app/program_log.h"
#include "base/json.h"
#include "base/text.h"
#include "base/winpath.h"
#include "uploadapi/stick_files.h"
#include "uploadapi/stick_need.h"
#include "usbstick/size_text.h"
#include "vhdx/from_mrby.h"
#include "windisk/windisk.h"
#include "winsys/file.h"
#include "winsys/folders.h"
#include "winsys/process.h"
#include "winsys/secure_dir.h"
#include "winsys/virtual_disk.h"

namespace bm::app {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// " from 17 December 2026" in the PC's local time; empty without a date.
std::string fromDate(const Time& made) {
  if (made.IsZero()) return "";
  static constexpr std::array<const char*, 12> kMonths{
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  const Time::CivilTime c = made.Local().Civil();
  return fmt::format(" from {} {} {}", c.day, kMonths[c.month - 1], c.year);
}

// "D" of "D:\".
std::string letterOf(const std::string& root) { return root.substr(0, 1); }

}  // namespace

int64_t need(const uploadapi::backupInfo& info) {
  using uploadapi::AddSizes;  // sizes from the stick may be as large as they come
  const int64_t used = info.Disk.Used;
  if (used >= 1) return AddSizes(AddSizes(used, used / 10), kGiB);
  const int64_t size = std::max<int64_t>(info.Size, 0);
  return AddSizes(AddSizes(AddSizes(size, size), size), kGiB);
}

Error plainTempFolder(std::string_view root) {
  const std::string dir = winpath::Join(root, kOldFilesFolder);
  // One left by an earlier run is looked at as it is.
  const bool made = winsys::MakeFolder(dir).ok();
  Error e = winsys::PlainFolder(dir);
  // An empty folder: one that stays behind is removed as the opening begins.
  if (made) (void)winsys::RemoveTree(dir);
  return e;
}

Room roomiestDrive(std::string_view avoid, int64_t needed, const DriveCheck& check) {
  std::vector<Room> drives;
  const uint32_t present = windisk::DefaultSystem().LogicalDrives();
  for (char letter = 'A'; letter <= 'Z'; letter++) {
    if (!(present & (1u << (letter - 'A')))) continue;
    const std::string drive{letter, ':'};
    if (EqualFold(drive, avoid)) continue;
    const std::string root = drive + "\\";
    if (!winsys::FixedDrive(root)) continue;
    auto free = winsys::FreeToCaller(root);
    if (!free) continue;  // a drive that does not answer offers no room
    drives.push_back(Room{root, *free});
  }
  // Roomiest first; of equals, the first letter.
  std::ranges::stable_sort(drives, std::ranges::greater{}, &Room::free);
  for (const Room& d : drives) {
    if (d.free < needed) return Room{"", d.free};  // nor has any drive after it
    if (Error e = check(d.root)) {
      programLog().Printf("old files: drive {} cannot hold the copy: {}", d.root, e.text());
      continue;
    }
    return d;
  }
  return Room{};
}

OldView oldFiles::view() const {
  std::lock_guard lock(mu);
  const std::string date = fromDate(info.Made);
  switch (page) {
    case 0:
      if (!tmpRoot.empty()) {
        return {.title = "Your old files",
                .body = "This stick holds a copy of your old Windows" + date +
                        ". Press Next to open it as a drive and copy your files from it.",
                .note = fmt::format("While it is open it uses up to {} on drive {}. Finish gives "
                                    "that space back. Nothing on the stick is changed.",
                                    usbstick::Human(need), letterOf(tmpRoot)),
                .primary = "Next",
                .busy = false,
                .secondary = "Close",
                .enabled = true};
      }
      return {.title = "Your old files",
              .body = fmt::format("To open your old Windows{}, this PC needs about {} free on one "
                                  "of its disks. It has {} at most.",
                                  date, usbstick::Human(need), usbstick::Human(freeMost)),
              .note =
                  "Free up some space on this PC (or use a PC with more room), then open this "
                  "again.",
              .primary = "Next",
              .busy = false,
              .secondary = "Close",
              .enabled = false};
    case 1: {
      std::string body = "Getting your old files ready";
      if (total > 0) body += fmt::format(": {}%", done * 100 / total);
      return {.title = "Opening your old files",
              .body = body + ". Leave the stick in.",
              .note = "This takes a few minutes, about as long as the copy took to make.",
              .primary = "Next",
              .busy = true,
              .secondary = "Cancel",
              .enabled = false};
    }
    case 2: {
      std::string place = "on drive " + letterOf(drive);
      if (folder != drive) place += ", in the folder " + folder.substr(drive.size());
      return {.title = "Your old files are open",
              .body = "They are " + place +
                      ". Copy what you need to this PC, for example into your Documents folder.",
              .note =
                  "When you're done, press Finish: the drive closes and the space is given "
                  "back. The copy on the stick stays.",
              .primary = "Open my old files",
              .busy = false,
              .secondary = "Finish",
              .enabled = true};
    }
    default:
      return {.title = "Your old files could not be opened",
              .body = err,
              .note = "Nothing on the stick was changed.",
              .primary = "",
              .busy = false,
              .secondary = "Close",
              .enabled = false};
  }
}

void refreshOld(const oldFiles& old, OldShown& last, OldControls& controls) {
  const OldView v = old.view();
  auto set = [&controls](OldText which, const std::string& now, std::string& shown) {
    if (now == shown) return;
    controls.setText(which, now);
    shown = now;
  };
  set(OldText::Title, v.title, last.title);
  set(OldText::Body, v.body, last.body);
  set(OldText::Note, v.note, last.note);
  set(OldText::Primary, v.primary, last.primary);
  set(OldText::Secondary, v.secondary, last.secondary);
  controls.showPrimary(!v.primary.empty(), v.enabled);
  // The marquee restarts when told again, so it is told only of a change.
  if (last.busy != v.busy) controls.setBusy(v.busy);
  last.busy = v.busy;
}

void oldFiles::primary() {
  int now;
  bool room;
  {
    std::lock_guard lock(mu);
    now = page;
    room = !tmpRoot.empty();
  }
  // Enter reaches the default button even while it is disabled: no room, no start.
  if (now == 0 && room) start();
  if (now == 2) openFolder();
}

void oldFiles::start() {
  auto cancellable = WithCancel(Context::Background());
  Context ctx = cancellable.first;
  {
    std::lock_guard lock(mu);
    page = 1;
    cancel = cancellable.second;
    tmpDir = winpath::Join(tmpRoot, kOldFilesFolder);
  }
  // The task holds the record, so it outlives the window if it must.
  task = std::thread([self = shared_from_this(), ctx] {
    {
      std::lock_guard lock(self->mu);
      self->task_id = std::this_thread::get_id();
    }
    Error err = self->opening(ctx, *self);
    if (err.ok()) {
      {
        std::lock_guard lock(self->mu);
        self->page = 2;
      }
      self->openFolder();
    } else if (!ctx.Done()) {
      self->fail(err);
    }
    // A cancelled opening ends silently: the window is closing.
  });
}

void oldFiles::fail(const Error& error) {
  {
    std::lock_guard lock(mu);
    page = 3;
    err = error.text();
  }
  programLog().Printf("old files: {}", error.text());
  cleanup();
}

bool oldFiles::canClose(void* owner) {
  return closeIf([owner] {
    return messageBox(owner, "Stop opening your old files?", "Brindlemoor", kBoxYesNoWarning) ==
           kAnswerYes;
  });
}

bool oldFiles::closeIf(const std::function<bool()>& confirm) {
  bool opening_now;
  {
    std::lock_guard lock(mu);
    opening_now = page == 1;
  }
  if (opening_now && !confirm()) return false;
  cleanup();
  return true;
}

void oldFiles::cleanup() {
  CancelFunc stop;
  bool on_task;
  {
    std::lock_guard lock(mu);
    stop = std::move(cancel);
    cancel = nullptr;
    on_task = task_id == std::this_thread::get_id();
  }
  if (stop) stop();
  // The task ends at its next read or tick. Only the window's thread waits
  // for it (it alone holds the thread object); the task's own failure cleans
  // up as it ends.
  if (!on_task && task.joinable()) task.join();
  // Taken after the task has ended, so that a disk it attached while being
  // stopped is detached too.
  std::unique_ptr<winsys::AttachedDisk> disk;
  std::string dir;
  {
    std::lock_guard lock(mu);
    disk = std::move(vdisk);
    dir = tmpDir;
  }
  disk.reset();             // detaches the disk and its drives
  if (dir.empty()) return;  // never started: nothing was made
  if (Error e = removeRetrying(dir, 20, std::chrono::milliseconds(250), winsys::RemoveTree))
    programLog().Printf("old files: removing {}: {}", dir, e.text());
}

Error oldFiles::open(const Context& ctx) {
  std::string dir;
  {
    std::lock_guard lock(mu);
    dir = tmpDir;
  }
  // A folder left by an earlier run that could not finish goes first.
  if (Error e = winsys::RemoveTree(dir)) return e;
  if (Error e = winsys::SecureDir(dir)) return e;
  // The new folder takes the drive's compression; the VHDX must not.
  if (Error e = winsys::PlainFolder(dir)) return e;

  auto image = winsys::File::Open(img);
  if (!image) return Wrapf(image.error(), "the copy on the stick can't be read: {}", image.error());
  auto size = winsys::FileSize(img);
  if (!size) return Wrapf(size.error(), "the copy on the stick can't be read: {}", size.error());
  {
    std::lock_guard lock(mu);
    total = *size;
  }
  ctxReader reader(ctx, *image);
  const std::string vhdx_path = winpath::Join(dir, "Old Windows.vhdx");
  auto made = vhdx::FromMrbyNewIDs(ctx, reader, *size, vhdx_path, [this](int64_t read, int64_t) {
    std::lock_guard lock(mu);
    done = read;
  });
  if (!made) {
    if (Error e = ctx.Err()) return e;
    return Errorf("the copy on the stick is damaged ({})", made.error());
  }

  auto attached = winsys::AttachVHDX(vhdx_path, [](int disk, const Error& e) {
    programLog().Printf("old files: detaching disk {}: {}", disk, e.text());
  });
  if (!attached)
    return Wrapf(attached.error(), "Windows could not open it as a drive: {}", attached.error());
  const int disk = (*attached)->Number();
  {
    std::lock_guard lock(mu);
    vdisk = std::move(*attached);
  }
  auto drive = oldWindowsDrive(ctx, disk);
  if (!drive) return drive.error();
  grantOldUsers(ctx, *drive);
  // Stopped while granting: the window is closing, nothing is shown.
  if (Error e = ctx.Err()) return e;
  const std::string shown = oldUserFolder(*drive);
  std::lock_guard lock(mu);
  this->drive = *drive;
  folder = shown;
  return {};
}

Result<std::string> oldWindowsDrive(const Context& ctx, int disk, std::chrono::milliseconds tick) {
  // A drive-letter root: "F:\".
  auto lettered = [](const std::string& path) { return path.size() == 3 && path[1] == ':'; };
  auto letterOfVolume = [&lettered](const windisk::Volume& v) -> std::string {
    for (const std::string& path : v.Paths)
      if (lettered(path)) return path;
    return "";
  };
  // Windows letters the volumes of a new disk a moment after it appears:
  // wait a little even once one has a letter, so that all of them have.
  std::vector<windisk::Volume> volumes;
  for (int waits = 0;;) {
    if (Error e = ctx.SleepFor(tick)) return e;
    waits++;
    volumes = windisk::VolumesTouching(disk).Volumes;
    const bool any = std::ranges::any_of(
        volumes, [&](const windisk::Volume& v) { return !letterOfVolume(v).empty(); });
    if ((any && waits >= 4) || (!any && waits >= 40)) break;
  }

  std::string first;
  for (const windisk::Volume& v : volumes) {
    std::string root = letterOfVolume(v);
    // The EFI system partition (FAT) holds nothing of the user's.
    if (root.empty() && v.FileSystem != "FAT32" && v.FileSystem != "FAT")
      root = giveLetter(v.GUIDPath);
    if (root.empty()) continue;
    if (windisk::DefaultSystem().Exists(winpath::Join(root, "Users"))) return root;
    if (first.empty()) first = root;
  }
  if (first.empty()) return Error::New("Windows opened the copy but showed no drive for it");
  return first;
}

std::string giveLetter(std::string_view volume) {
  const uint32_t used = windisk::DefaultSystem().LogicalDrives();
  for (char letter = 'Z'; letter >= 'D'; letter--) {
    if (used & (1u << (letter - 'A'))) continue;
    const std::string root{letter, ':', '\\'};
    // Only the highest free letter is tried: another one failing too would
    // say nothing new.
    if (Error e = winsys::MountVolume(root, volume)) {
      programLog().Printf("old files: giving {} the letter {}: {}", volume, letter, e.text());
      return "";
    }
    return root;
  }
  return "";
}

void grantOldUsers(const Context& ctx, std::string_view drive) {
  const std::string users = winpath::Join(drive, "Users");
  auto entries = winsys::ListFolder(users);
  if (!entries) return;  // nothing to grant; the folder shown says the rest
  for (const winsys::FolderEntry& e : *entries) {
    if (e.kind != winsys::EntryKind::Folder) continue;  // links lead elsewhere
    const std::string folder = winpath::Join(users, e.name);
    // Read and execute for the interactive users, inherited by files and
    // folders below, going on after errors, quietly.
    winsys::Command icacls;
    icacls.program = winsys::System32("icacls.exe");
    icacls.args = {folder, "/grant", "*S-1-5-4:(OI)(CI)RX", "/C", "/Q"};
    winsys::RunResult run = winsys::Run(ctx, winsys::HiddenCmd(std::move(icacls)));
    if (run.error)
      programLog().Printf("old files: icacls {}: {} {}", folder, run.error.text(),
                          TrimSpace(run.out + run.err));
  }
}

void oldFiles::openFolder() const {
  std::string shown;
  {
    std::lock_guard lock(mu);
    shown = folder;
  }
  // The same shell request as a web address: Explorer opens what it is given.
  openInExplorer(shown);
}

oldFiles::~oldFiles() {
  if (!task.joinable()) return;
  // The last hold may be the task's own, as it ends.
  if (task.get_id() == std::this_thread::get_id()) {
    task.detach();
  } else {
    task.join();
  }
}

std::string oldUserFolder(std::string_view drive) {
  const std::string users = winpath::Join(drive, "Users");
  auto entries = winsys::ListFolder(users);
  if (!entries) return std::string(drive);
  // Windows' own profiles, which no one signs in to.
  static constexpr std::array<std::string_view, 6> kNotAPerson{
      "public", "default", "all users", "default user", "defaultapppool", "wdagutilityaccount"};
  std::vector<std::string> people;
  for (const winsys::FolderEntry& e : *entries) {
    if (e.kind != winsys::EntryKind::Folder) continue;  // links too: All Users is one
    const std::string name = ToLower(e.name);
    if (name.starts_with("defaultuser")) continue;
    if (std::ranges::find(kNotAPerson, name) != kNotAPerson.end()) continue;
    people.push_back(e.name);
  }
  if (people.size() == 1) return winpath::Join(users, people[0]);
  return users;
}

Error removeRetrying(std::string_view dir, int tries, std::chrono::milliseconds wait,
                     const std::function<Error(std::string_view)>& remove) {
  Error last;
  for (int i = 0; i < tries; i++) {
    if (i > 0) std::this_thread::sleep_for(wait);
    last = remove(dir);
    if (last.ok()) return last;
  }
  return last;
}

std::shared_ptr<oldFiles> oldFilesAt(std::string_view program) {
  const size_t slash = program.find_last_of("\\/");
  if (slash == std::string_view::npos) return nullptr;
  const std::string backup = winpath::Join(program.substr(0, slash), uploadapi::kBackupFolder);
  auto text = winsys::ReadWholeFile(winpath::Join(backup, uploadapi::kBackupRecord));
  if (!text) return nullptr;
  auto info = json::Parse<uploadapi::backupInfo>(*text);
  if (!info) return nullptr;
  if (!info->PlainFile()) return nullptr;

  auto old = std::make_shared<oldFiles>();
  old->img = winpath::Join(backup, info->File);
  old->info = std::move(*info);
  old->need = need(old->info);
  Room room = roomiestDrive(program.substr(0, 2), old->need);
  old->tmpRoot = std::move(room.root);
  old->freeMost = room.free;
  old->opening = [](const Context& ctx, oldFiles& self) { return self.open(ctx); };
  return old;
}

std::shared_ptr<oldFiles> oldFilesHere() {
  auto program = windisk::DefaultSystem().ProgramPath();
  if (!program) return nullptr;
  return oldFilesAt(*program);
}

}  // namespace bm::app
