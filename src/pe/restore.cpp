/*
 * Looks on the drives for a backup of this PC, writes its image onto a disk and leaves the outcome
 * for the scripts as set lines in a batch file. peHasBackup does the search; peRestore takes the
 * path of a backup.json and a disk number and hands the work to restore. That checks the
 * description, the PC's identity, the image's layout and the disk's size before it opens the disk,
 * then writes the image through alignedDisk and, for a GPT disk, goes on to fitTable. Failures
 * inside restore come back as messages, which peRestore prints in one place.
 */
#include "pe/restore.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "mrby/mrby.h"
#include "pe/target.h"
#include "pe/volume_locks.h"
#include "restore/layout.h"
#include "usbstick/size_text.h"
#include "windisk/windisk.h"
#include "winsys/file.h"
#include "winsys/raw_disk.h"

namespace bm::pe {

Error alignedDisk::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  return disk_.ReadAt(buf, offset);
}

Error alignedDisk::WriteAt(std::span<const uint8_t> bytes, int64_t offset) {
  const auto length = static_cast<int64_t>(bytes.size());
  // An empty write at a sector boundary passes, as 0 leaves no remainder. With 4096-byte sectors,
  // 4097 bytes at 4096 leave 1 and are refused.
  if (offset % sector_ != 0 || length % sector_ != 0)
    return Errorf("write of {} bytes at {} is not in whole {}-byte sectors", length, offset,
                  sector_);
  return disk_.WriteAt(bytes, offset);
}

std::optional<FoundBackup> findBackup() {
  for (char letter = 'C'; letter <= 'Z'; letter++) {
    std::string path = fmt::format("{}:\\bm-backup\\backup.json", letter);
    auto text = winsys::ReadWholeFile(path);
    if (!text) continue;
    auto info = json::Parse<backupInfo>(*text);
    // Passing over a description without an image lets a usable backup on a later letter be found.
    if (!info || info->File.empty()) continue;
    return FoundBackup{.Path = std::move(path), .Info = std::move(*info)};
  }
  return std::nullopt;
}

int peHasBackup(const std::string& target_path, const std::string& batch_path) {
  std::string text;
  if (auto found = findBackup()) {
    auto target = readTarget(target_path);
    // samePC returns an Error, so a false result means a match. The stick and the backup must both
    // match.
    if (target && !samePC(target->Machine.UUID, target->Machine.Serial) &&
        !samePC(found->Info.Machine.UUID, found->Info.Machine.Serial)) {
      // The date as the user's clock showed it when the copy was made.
      const std::string made = found->Info.Made.Local().RFC3339().substr(0, 10);
      text = fmt::format("set BACKUP={}\r\nset BACKUPWHAT={}, copied {}\r\n", found->Path,
                         batchSafe(found->Info.Windows), made);
    }
  }
  // Written even when text is empty, so that set lines from an earlier run do not survive.
  return writeBatch(batch_path, text) ? 1 : 0;
}

std::optional<StartPartitions> findStartPartitions(const gpt::Table& table) {
  StartPartitions found;
  uint64_t widest = 0;
  int number = 0;
  for (const gpt::Entry& e : table.Entries) {
    if (!e.Used()) continue;
    // Counted before the type is looked at, so reserved and recovery partitions take a number too.
    number++;
    if (e.Type == gpt::kEFISystem && found.ESP == 0) found.ESP = number;
    // A partition of one sector has Last equal to First and a width of 0, which is not above
    // widest; the test for 0 still lets it be the first candidate.
    if (e.Type == gpt::kBasicData && (found.Windows == 0 || e.Last - e.First > widest)) {
      found.Windows = number;
      widest = e.Last - e.First;
    }
  }
  if (found.ESP == 0 || found.Windows == 0) return std::nullopt;
  return found;
}

void RestoreProgress::operator()(int64_t done, int64_t size) {
  if (size < 1) return;
  const int64_t percent = done * 100 / size;
  // last_ starts at -1, so 0% is shown. A jump from 12% to 100% prints nothing for the multiples
  // between.
  if (percent == last_ || percent % 5 != 0) return;
  last_ = percent;
  out_ << "\r  Putting back your Windows: " << percent << "%  " << std::flush;
}

namespace {

// Where the image named in backup.json lies: beside it, and only there.
Result<std::string> imagePath(const std::string& backup_json, const backupInfo& info) {
  const std::string& file = info.File;
  if (!info.PlainFile()) return Errorf("the image's name {} is not a file name", Quote(file));
  const size_t slash = backup_json.find_last_of("\\/");
  if (slash == std::string::npos) return file;
  // The slash is kept: D:\bm-backup\backup.json and windows.mrby give D:\bm-backup\windows.mrby.
  return backup_json.substr(0, slash + 1) + file;
}

// The batch text of a disk that now holds the image, after its GPT is fitted;
// a failure is the message for the user.
Result<std::string> fitTable(alignedDisk& disk, winsys::RawDisk& raw, int64_t sector,
                             int64_t disk_size, int64_t imaged_size) {
  auto table = gpt::Read(disk, sector, disk_size);
  if (!table)
    return Errorf("The restored partition table could not be read: {}", table.error().text());
  // On a disk of the imaged size the table is left exactly as the image wrote it.
  if (disk_size != imaged_size && !table->Fit(disk_size)) {
    // A table that cannot be moved stays as the image had it: the restored
    // Windows starts all the same, only without the room past the old end.
    (void)table->Write(disk);
    (void)raw.Flush();
  }
  auto parts = findStartPartitions(*table);
  // Without both partitions the restore still counts as a success, with an empty batch text.
  if (!parts) return std::string();
  return fmt::format("set ESP={}\r\nset WINPART={}\r\n", parts->ESP, parts->Windows);
}

// Each step's failure is a message for the user; success is the batch text.
Result<std::string> restore(const Context& ctx, const std::string& backup_json, int number,
                            std::ostream& out) {
  auto text = winsys::ReadWholeFile(backup_json);
  if (!text) return Errorf("The copy could not be read: {}", text.error().text());
  auto info = json::Parse<backupInfo>(*text);
  if (!info) return Errorf("The copy's description is damaged: {}", info.error().text());
  if (Error e = samePC(info->Machine.UUID, info->Machine.Serial)) return Errorf("{}", e.text());
  auto image = imagePath(backup_json, *info);
  if (!image) return Errorf("The copy's description is damaged: {}", image.error().text());

  auto metadata = mrby::ReadMetadata(*image);
  if (!metadata) return Errorf("The copy could not be read: {}", metadata.error().text());
  auto layout = restore::ParseLayout(*metadata);
  if (!layout) return Errorf("The copy's disk layout could not be read: {}", layout.error().text());

  auto probed = windisk::Probe(number);
  if (!probed) return Errorf("Disk {} could not be read: {}", number, probed.error().text());
  const int64_t disk_size = probed->Disk.Size;
  if (disk_size < layout->Disk.Size)
    return Errorf("This disk ({}) is smaller than the one the copy came from ({}).",
                  usbstick::Human(disk_size), usbstick::Human(layout->Disk.Size));

  auto raw = winsys::RawDisk::Open(number);
  if (!raw) return Errorf("Disk {} could not be opened: {}", number, raw.error().text());
  // The old Windows' volumes may still be mounted from this disk.
  auto locks = LockVolumes(number);
  if (!locks) return Errorf("Disk {} could not be opened: {}", number, locks.error().text());

  // A layout that gives no sector size, or one below 512, is treated as 512, which also keeps
  // alignedDisk from dividing by zero.
  const int64_t sector = std::max<int64_t>(layout->Disk.LogicalSectorSize, 512);
  alignedDisk disk(**raw, sector);
  RestoreProgress progress(out);
  // One pass checks the records and writes them, so a refusal by alignedDisk comes back in
  // verified.
  auto verified = mrby::Verify(
      ctx, *image, {.Open = mrby::WriteTo(&disk), .OnProgress = [&](int64_t done, int64_t size) {
                      progress(done, size);
                    }});
  // What passed the checks belongs on the disk even when a later record
  // failed: nothing is rolled back.
  Error flushed = (*raw)->Flush();
  // The progress line has no line end of its own.
  out << "\n";
  if (!verified) return Errorf("The copy could not be put back: {}", verified.error().text());
  if (flushed) return Errorf("The copy could not be put back: {}", flushed.text());

  if (layout->Disk.PartitionStyle != "GPT") return std::string();
  return fitTable(disk, **raw, sector, disk_size, layout->Disk.Size);
}

}  // namespace

int peRestore(const Context& ctx, const std::string& backup_json, int disk,
              const std::string& batch_path, std::ostream& out) {
  auto batch = restore(ctx, backup_json, disk, out);
  if (!batch) {
    // No batch file is written on this path; the exit code and the message are the result.
    out << "\n  " << batch.error().text() << "\n" << std::flush;
    return 1;
  }
  return writeBatch(batch_path, *batch) ? 1 : 0;
}

}  // namespace bm::pe
