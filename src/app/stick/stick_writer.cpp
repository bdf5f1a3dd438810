#include "app/stick/stick_writer.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app/pc/drivers.h"
#include "app/pc/facts.h"
#include "app/pc/isos.h"
#include "app/program_log.h"
#include "app/stick/backup.h"
#include "app/stick/copy_iso.h"
#include "app/stick/format_stick.h"
#include "app/stick/removed_at_end.h"
#include "app/stick/stick_job.h"
#include "app/ui.h"
#include "base/text.h"
#include "base/winpath.h"
#include "uploadapi/stick_files.h"
#include "uploadapi/stick_need.h"
#include "usbstick/stick.h"
#include "windisk/windisk.h"
#include "winsys/copy.h"
#include "winsys/file.h"
#include "winsys/folders.h"
#include "winsys/private_files.h"

namespace bm::app {

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
// Room on the stick is counted in clusters of this size at most.
constexpr int64_t kCluster = 65536;
// No Windows download comes near this size; refusing larger ones keeps every
// sum of sizes far from the 64-bit limit.
constexpr int64_t kLargestDownload = int64_t{1} << 50;

int64_t roundUp(int64_t bytes) { return (bytes + kCluster - 1) / kCluster * kCluster; }

bool isPNF(std::string_view name) { return ToLower(name).ends_with(".pnf"); }

// What a folder walk hands over: the entry and its path relative to the top.
using Visit = std::function<Error(const std::string& rel, const winsys::FolderEntry& entry)>;

// Every entry below dir, each folder's entries in name order and each folder
// before what it holds. Links and devices are passed over, so a walk never
// leaves the tree. A folder that cannot be listed stops the walk with its
// error, unless tolerant, when it is passed over as empty.
Error walk(const std::string& dir, const std::string& rel, bool tolerant, const Visit& visit) {
  auto entries = winsys::ListFolder(dir);
  if (!entries) return tolerant ? Error() : entries.error();
  std::sort(
      entries->begin(), entries->end(),
      [](const winsys::FolderEntry& a, const winsys::FolderEntry& b) { return a.name < b.name; });
  for (const winsys::FolderEntry& e : *entries) {
    if (e.kind == winsys::EntryKind::Other) continue;
    std::string sub = rel.empty() ? e.name : rel + "\\" + e.name;
    if (Error err = visit(sub, e)) return err;
    if (e.kind == winsys::EntryKind::Folder)
      if (Error err = walk(winpath::Join(dir, e.name), sub, tolerant, visit)) return err;
  }
  return {};
}

Result<std::string> programPath() { return windisk::DefaultSystem().ProgramPath(); }

// A step after the Windows files: it has no byte counts, so the record shows
// no percentage left over from the copy, and says what runs.
void nextStep(std::string step) {
  setStick([&](uploadapi::USBWrite& w) {
    w.Step = std::move(step);
    w.Done = 0;
    w.Total = 0;
    w.Rate = 0;
  });
}

}  // namespace

StickRoom stickRoom(int64_t iso_size, bool backup, int64_t used, int64_t extra) {
  return {.need = uploadapi::AddSizes(uploadapi::BMStickNeed(iso_size, backup, used), extra),
          .fat32 = uploadapi::AddSizes(uploadapi::AddSizes(iso_size, kGiB), extra)};
}

std::pair<uploadapi::BMWritten, Error> writeStick(const Context& ctx, const std::string& stick_id,
                                                  bool backup) {
  uploadapi::BMWritten written;
  std::optional<cloud::Client> client = ui().agent();
  if (!client) return {written, Error::New("not connected to the website yet")};
  auto plan = client->BMStick(ctx);
  if (!plan) return {written, plan.error()};
  written.StickID = plan->StickID;

  const int64_t planned = plan->ISO.Size;
  if (planned < 0 || planned > kLargestDownload)
    return {written,
            Errorf("the plan gives the Windows download an impossible size of {} bytes", planned)};
  auto iso = isoPath(plan->ISO.SHA256);
  if (!iso) return {written, iso.error()};
  // The stick is laid out for the download that passed the check. A plan
  // that gives it another size (0 is none given) is not for this download.
  if (planned != 0 && planned != iso->Size)
    return {written, Errorf("the plan's Windows download is {} bytes, but the checked download "
                            "is {} bytes",
                            planned, iso->Size)};

  // A backup needs the room of the disk's used bytes, known from the facts.
  std::optional<uploadapi::BMFacts> facts;
  int64_t used = 0;
  if (backup) {
    facts = lastFacts();
    if (facts) used = facts->Disk.Used;
    if (!facts || uploadapi::BMBackupNeed(used) == 0)
      return {written, Error::New("this PC's disk has not been measured yet: check the PC again, "
                                  "then write the stick")};
  }

  StickRoom room = stickRoom(iso->Size, backup, used, stickExtra());
  auto disk = findStick(stick_id, room.need);
  if (!disk) return {written, disk.error()};
  written.Size = disk->Size;
  std::string described = usbstick::Describe(*disk);
  setStick([&](uploadapi::USBWrite& w) { w.Disk = described; });

  auto volumes = formatStick(ctx, stick_id, room.fat32, backup);
  if (!volumes) return {written, volumes.error()};
  programLog().Printf("stick: {} formatted, volume {} {}", described, volumes->fat32,
                      volumes->ntfs);

  Error err = fillStick(ctx, volumes->fat32, volumes->ntfs, iso->Path, *plan, facts, written);
  return {written, err};
}

namespace {

// Copies Windows onto the stick from a checked private copy of the ISO. The
// copy serves nothing after this: on every way out it is released and
// removed here, so that while the rest of the job runs (the backup above all)
// it neither takes its room on this PC's disk nor has its bytes written there.
Error copyWindows(const Context& ctx, const std::string& iso_path, const std::string& sha256,
                  const std::string& fat32_path) {
  auto copy = copyISOChecked(ctx, iso_path, sha256);
  if (!copy) return copy.error();
  RemovedAtEnd remove_copy(*copy);
  // Declared after the copy's remover, so the image is released before the
  // copy goes.
  auto mounted = mountISO(ctx, *copy);
  if (!mounted) return mounted.error();
  if (Error err = copyISO(ctx, mounted->root(), fat32_path))
    return Wrapf(err, "copying Windows to the stick: {}", err);
  return {};
}

}  // namespace

Error fillStick(const Context& ctx, const std::string& fat32_path, const std::string& ntfs_path,
                const std::string& iso_path, const uploadapi::BMStickPlan& plan,
                const std::optional<uploadapi::BMFacts>& facts, uploadapi::BMWritten& written) {
  if (Error err = copyWindows(ctx, iso_path, plan.ISO.SHA256, fat32_path)) return err;
  setStick([](uploadapi::USBWrite& w) { w.State = "verifying"; });
  nextStep("Writing the stick's files");

  // Every name is checked before the first file is written.
  std::vector<std::pair<std::string, const std::string*>> files;
  for (const auto& [name, text] : plan.Files) {
    if (name == uploadapi::kAnswerFile) continue;
    auto path = stickPath(fat32_path, name);
    if (!path) return path.error();
    files.emplace_back(std::move(*path), &text);
  }
  for (const auto& [path, text] : files)
    if (Error err = writeFile(path, *text)) return err;

  if (plan.Wifi) {
    std::string profile = wifiProfile();
    if (!profile.empty())
      if (Error err = writeFile(winpath::Join(fat32_path, "bm\\scripts\\bm-wifi.xml"), profile))
        return err;
  }

  nextStep("Copying this PC's drivers");
  for (const stickDriver& d : stickDrivers()) {
    if (Error err = ctx.Err()) return err;
    if (Error err = copyDir(d.dir, winpath::Join(fat32_path, "bm\\drivers\\" + d.name)))
      programLog().Printf("stick: driver {}: {}", d.name, err);
  }

  if (Error err = ctx.Err()) return err;
  nextStep("Copying Brindlemoor");
  auto program = programPath();
  if (!program) return program.error();
  // The folder may hold nothing yet when the plan, the Wi-Fi and the drivers
  // put nothing there.
  std::string bm_folder = winpath::Join(fat32_path, "bm");
  if (Error err = winsys::MakePrivateDirs(bm_folder)) return err;
  if (Error err = winsys::CopyFile(*program, winpath::Join(bm_folder, "bm.exe"))) return err;

  if (!ntfs_path.empty()) {
    if (!facts) return Error::New("this PC's disk has not been measured yet");
    auto backup = writeBackup(ctx, ntfs_path, *facts);
    if (!backup) return backup.error();
    written.Backup = *backup;
  }

  if (auto answer = plan.Files.find(std::string(uploadapi::kAnswerFile));
      answer != plan.Files.end())
    if (Error err = writeFile(winpath::Join(fat32_path, uploadapi::kAnswerFile), answer->second))
      return err;
  // Nothing runs any more; a failed job keeps the step it failed in.
  setStick([](uploadapi::USBWrite& w) { w.Step.clear(); });
  return {};
}

int64_t stickExtra() {
  int64_t extra = 0;
  for (const stickDriver& d : stickDrivers()) {
    // Unreadable parts count nothing; the copy reports them.
    (void)walk(d.dir, "", true, [&](const std::string&, const winsys::FolderEntry& e) {
      if (e.kind == winsys::EntryKind::File) extra += roundUp(e.size);
      return Error();
    });
  }
  if (auto program = programPath())
    if (auto size = winsys::FileSize(*program)) extra += 2 * roundUp(static_cast<int64_t>(*size));
  return extra;
}

namespace {

// Windows opens these names, with any extension and in any letter case, as
// devices (the console, a serial port) instead of files in any folder.
bool deviceName(std::string_view elem) {
  std::string base = ToLower(elem.substr(0, elem.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
         base[3] >= '1' && base[3] <= '9';
}

// The file layer would write another name than this one: it ends a name at
// a NUL, and Windows drops a trailing dot or blank of each element, so that
// "autounattend.xml." is the answer file. Other control characters have no
// place in a file name either.
bool changedOnTheWay(std::string_view name, const std::vector<std::string_view>& parts) {
  if (HasControl(name)) return true;
  return std::ranges::any_of(
      parts, [](std::string_view p) { return p.ends_with('.') || p.ends_with(' '); });
}

}  // namespace

Result<std::string> stickPath(std::string_view root, std::string_view name) {
  std::vector<std::string_view> parts;
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string_view rest = slashed;
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    std::string_view elem = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  if (parts.empty() || name.find("..") != std::string_view::npos ||
      name.find(':') != std::string_view::npos || std::ranges::any_of(parts, deviceName) ||
      changedOnTheWay(name, parts))
    return Errorf("bad file name on the stick: {}", Quote(name));
  std::string rel;
  for (std::string_view p : parts) {
    if (!rel.empty()) rel += '\\';
    rel += p;
  }
  return winpath::Join(root, rel);
}

Error writeFile(const std::string& path, std::string_view bytes) {
  if (std::string dir = winsys::DirOf(path); !dir.empty())
    if (Error err = winsys::MakePrivateDirs(dir)) return err;
  auto file = winsys::File::Create(path);
  if (!file) return file.error();
  if (Error err = file->Write(bytes)) return err;
  return file->Close();
}

Error copyDir(const std::string& source, const std::string& target) {
  // The top folder is looked at before anything is made, so that a driver
  // folder that is gone leaves no empty folder on the stick.
  if (auto top = winsys::ListFolder(source); !top) return top.error();
  if (Error err = winsys::MakePrivateDirs(target)) return err;
  return walk(source, "", false, [&](const std::string& rel, const winsys::FolderEntry& e) {
    std::string to = winpath::Join(target, rel);
    if (e.kind == winsys::EntryKind::Folder) return winsys::MakePrivateDirs(to);
    if (isPNF(e.name)) return Error();
    return winsys::CopyFile(winpath::Join(source, rel), to);
  });
}

}  // namespace bm::app
