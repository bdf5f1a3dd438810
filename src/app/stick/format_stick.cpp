#include "app/stick/format_stick.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "app/paths.h"
#include "app/program_log.h"
#include "app/stick/capacity_check.h"
#include "app/stick/removed_at_end.h"
#include "base/text.h"
#include "windisk/windisk.h"
#include "winsys/file.h"
#include "winsys/pending_file.h"
#include "winsys/private_files.h"
#include "winsys/process.h"

namespace bm::app {

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// FAT32 volumes larger than this are not formatted by Windows' own tools.
constexpr int64_t kMaxFAT32MiB = 32768;
constexpr auto kDiskpartLimit = std::chrono::seconds(600);
constexpr int kVolumeRounds = 30;

// A volume's path for the caller: its first mount path, else its name.
std::string pathOf(const windisk::Volume& v) {
  return v.Paths.empty() ? v.GUIDPath : v.Paths.front();
}

// The capacity check on the wiped stick; a stick that does not keep what is
// written to it is refused.
Error checkStickSize(const Context& ctx, const usbstick::Disk& disk, Clock& clock) {
  const Time began = clock.Now();
  auto opened = openWipedDisk(ctx, disk.Number, clock);
  if (!opened) return Wrapf(opened.error(), "checking the stick's size: {}", opened.error());
  auto checked = checkCapacity(ctx, **opened, disk.Size, disk.SectorSize);
  if (!checked) return Wrapf(checked.error(), "checking the stick's size: {}", checked.error());
  const double seconds = std::chrono::duration<double>(clock.Now().Sub(began)).count();
  if (!checked->sound) {
    programLog().Printf(
        "stick: {} stretches written and read back in {:.1f} s: some came back wrong",
        checked->stretches, seconds);
    return Error::New(capacityLie(*checked, disk.Size));
  }
  programLog().Printf("stick: capacity checked: {} stretches written and read back in {:.1f} s",
                      checked->stretches, seconds);
  return {};
}

}  // namespace

Result<usbstick::Disk> findStick(const std::string& id, int64_t need) {
  for (usbstick::Disk& d : windisk::USBDisks(need, {dataDir()})) {
    if (d.ID != id) continue;
    if (!d.Refused.empty()) return Errorf("that USB stick can't be used: {}", d.Refused);
    return std::move(d);
  }
  return Error::New("that USB stick is not plugged in any more");
}

int64_t fat32MiB(int64_t stick_size, int64_t fat32_bytes, bool backup) {
  int64_t mib = backup ? fat32_bytes / kMiB : stick_size / kMiB - 2;
  return std::min(mib, kMaxFAT32MiB);
}

std::string diskpartScript(int disk, int64_t fat32_mib, bool backup) {
  std::string s = fmt::format(
      "select disk {}\nclean\nconvert mbr\ncreate partition primary size={}\n"
      "format quick fs=fat32 label={}\nactive\nassign\n",
      disk, fat32_mib, kStickLabel);
  if (backup)
    s += fmt::format("create partition primary\nformat quick fs=ntfs label=\"{}\"\nassign\n",
                     kBackupLabel);
  return s;
}

std::string cleanScript(int disk) { return fmt::format("select disk {}\nclean\n", disk); }

DiskpartRun runDiskpart(const Context& ctx, std::string_view name, std::string_view script) {
  const std::string path = winsys::JoinPath(dataDir(), name);
  RemovedAtEnd remove_script(path);
  if (Error e = winsys::ReplaceFile(path, script))
    return {.output = "", .error = e, .exit_code = std::nullopt};
  auto [limited, cancel] = WithTimeout(ctx, kDiskpartLimit);
  winsys::Command diskpart;
  diskpart.program = winsys::System32("diskpart.exe");
  diskpart.args = {"/s", path};
  winsys::RunResult run = winsys::Run(limited, winsys::HiddenCmd(std::move(diskpart)));
  cancel();
  return {.output = run.out + run.err, .error = run.error, .exit_code = run.exit_code};
}

Result<StickVolumes> formatStick(const Context& ctx, const std::string& id, int64_t fat32_bytes,
                                 bool backup, Clock& clock) {
  auto disk = findStick(id, fat32_bytes);
  if (!disk) return disk.error();
  std::string script =
      diskpartScript(disk->Number, fat32MiB(disk->Size, fat32_bytes, backup), backup);
  auto diskpart = [&](std::string_view text) -> Error {
    DiskpartRun run = runDiskpart(ctx, "diskpart.txt", text);
    if (run.error && run.exit_code)
      return Errorf("diskpart could not format the stick: {}", Tail(run.output));
    return run.error;
  };

  // The stick is wiped first and its size checked before anything is laid
  // out on it: Windows takes raw writes on a disk only outside its mounted
  // volumes, and a wiped disk has none. The script's own clean then
  // overwrites the start of the disk again, where the check wrote too.
  if (Error e = diskpart(cleanScript(disk->Number))) return e;
  if (Error e = checkStickSize(ctx, *disk, clock)) return e;
  if (Error e = diskpart(script)) return e;

  for (int round = 1;; round++) {
    StickVolumes found;
    for (const windisk::Volume& v : windisk::VolumesTouching(disk->Number).Volumes) {
      if (EqualFold(v.FileSystem, "FAT32")) found.fat32 = pathOf(v);
      if (EqualFold(v.FileSystem, "NTFS")) found.ntfs = pathOf(v);
    }
    if (!found.fat32.empty() && (!backup || !found.ntfs.empty())) {
      if (!backup) found.ntfs.clear();  // an NTFS volume left on the stick is not ours
      return found;
    }
    if (round == kVolumeRounds) return Error::New("the stick's new volume did not appear");
    if (Error e = clock.Sleep(ctx, std::chrono::seconds(1))) return e;
  }
}

}  // namespace bm::app
