#include "pe/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "mrby/mrby.h"
#include "pe/target.h"
#include "restore/layout.h"
#include "uploadapi/stick_files.h"
#include "usbstick/size_text.h"
#include "windisk/volume_locks.h"
#include "windisk/windisk.h"
#include "winsys/file.h"
#include "winsys/raw_disk.h"

namespace bm::pe {

Error alignedDisk::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  return disk_.ReadAt(buf, offset);
}

namespace {

// Whether length bytes at offset are whole sectors of a disk.
Error wholeSectors(int64_t offset, int64_t length, int64_t sector) {
  if (offset % sector != 0 || length % sector != 0)
    return Errorf("write of {} bytes at {} is not in whole {}-byte sectors", length, offset,
                  sector);
  return {};
}

}  // namespace

Error alignedDisk::WriteAt(std::span<const uint8_t> bytes, int64_t offset) {
  if (Error e = wholeSectors(offset, static_cast<int64_t>(bytes.size()), sector_)) return e;
  return disk_.WriteAt(bytes, offset);
}

std::optional<FoundBackup> findBackup() {
  for (char letter = 'C'; letter <= 'Z'; letter++) {
    std::string path =
        fmt::format("{}:\\{}\\{}", letter, uploadapi::kBackupFolder, uploadapi::kBackupRecord);
    auto text = winsys::ReadWholeFile(path);
    if (!text) continue;
    auto info = json::Parse<uploadapi::backupInfo>(*text);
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
  if (percent == last_ || percent % 5 != 0) return;
  last_ = percent;
  out_ << "\r  " << what_ << ": " << percent << "%  " << std::flush;
}

namespace {

// Where the image named in backup.json lies: beside it, and only there.
Result<std::string> imagePath(const std::string& backup_json, const uploadapi::backupInfo& info) {
  const std::string& file = info.File;
  if (!info.PlainFile()) return Errorf("the image's name {} is not a file name", Quote(file));
  const size_t slash = backup_json.find_last_of("\\/");
  if (slash == std::string::npos) return file;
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
    // The fitted table is a gain, not a need: when it cannot be written or
    // flushed, the disk keeps the table the image brought, and the restored
    // Windows starts all the same, only without the room past the old end.
    // So neither failure fails the restore.
    (void)table->Write(disk);
    (void)raw.Flush();
  }
  auto parts = findStartPartitions(*table);
  // Without both partitions the restore still counts as a success, with an empty batch text.
  if (!parts) return std::string();
  return fmt::format("set ESP={}\r\nset WINPART={}\r\n", parts->ESP, parts->Windows);
}

// Windows keeps the partitions it read from the disk before: until it reads
// the restored table, the scripts' commands on ESP and WINPART would find the
// old partitions, or none. Asked once the last byte of the table is written
// and flushed, while the old volumes are still held.
Error rereadTable(int number, windisk::System& sys) {
  auto device = windisk::OpenDevice("\\\\.\\PhysicalDrive" + std::to_string(number),
                                    windisk::kGenericRead | windisk::kGenericWrite, sys);
  if (!device) return device.error();
  auto reread = windisk::IOCTL(**device, windisk::kDiskUpdateProperties, {}, 0);
  if (!reread) return reread.error();
  return {};
}

// Writing onto the disk that the image is read from, or that this program
// runs from, would destroy what is being put back while it is read.
Error notTheSource(int number, const std::string& backup_json, const std::string& image,
                   windisk::System& sys) {
  if (windisk::DisksHolding({backup_json, image}, sys).contains(number))
    return Errorf(
        "Disk {} holds the copy itself: it can't be put back onto the disk it is read "
        "from.",
        number);
  auto program = sys.ProgramPath();
  if (program && windisk::DisksHolding({*program}, sys).contains(number))
    return Errorf(
        "Disk {} holds this program: the copy can't be put back onto the disk it runs "
        "from.",
        number);
  return {};
}

// The copy is the one its description was made from: the file checksum that
// the imaging tool reported (a sound image of another PC, or a damaged one,
// has another).
Error describedChecksum(const mrby::VerifyResult& verified, const uploadapi::backupInfo& info) {
  if (EqualFold(crypto::Hex(verified.SHA256), TrimSpace(info.SHA256))) return {};
  return Error::New(
      "The copy's checksum is not the one its description gives: it is damaged, or not the copy "
      "that was made.");
}

// The whole image read and checked, with the places that the disk would
// refuse, before anything is written, and its checksum the one described; a
// failure is the message for the user.
Error checkCopy(const Context& ctx, const std::string& image, int64_t sector,
                const uploadapi::backupInfo& info, std::ostream& out) {
  RestoreProgress progress(out, "Checking your backup");
  auto sound =
      mrby::Verify(ctx, image,
                   {.OnProgress = [&](int64_t done, int64_t size) { progress(done, size); },
                    .Place =
                        [sector](int64_t offset, size_t length) {
                          return wholeSectors(offset, static_cast<int64_t>(length), sector);
                        }});
  out << "\n";
  if (!sound) return Errorf("The copy could not be put back: {}", sound.error().text());
  return describedChecksum(*sound, info);
}

// Each step's failure is a message for the user; success is the batch text.
// Nothing reaches the disk before the copy is known to be the one described,
// whole and sound, and to fit the disk.
Result<std::string> restore(const Context& ctx, const std::string& backup_json, int number,
                            std::ostream& out, windisk::System& sys) {
  auto text = winsys::ReadWholeFile(backup_json);
  if (!text) return Errorf("The copy could not be read: {}", text.error().text());
  auto info = json::Parse<uploadapi::backupInfo>(*text);
  if (!info) return Errorf("The copy's description is damaged: {}", info.error().text());
  if (Error e = samePC(info->Machine.UUID, info->Machine.Serial)) return Errorf("{}", e.text());
  auto image = imagePath(backup_json, *info);
  if (!image) return Errorf("The copy's description is damaged: {}", image.error().text());
  auto file_size = winsys::FileSize(*image);
  if (!file_size) return Errorf("The copy could not be read: {}", file_size.error().text());
  const auto image_size = static_cast<int64_t>(*file_size);
  if (image_size != info->Size)
    return Errorf(
        "The copy's size ({} bytes) is not the one its description gives ({} bytes): it is "
        "damaged, or not the copy that was made.",
        image_size, info->Size);

  auto metadata = mrby::ReadMetadata(*image);
  if (!metadata) return Errorf("The copy could not be read: {}", metadata.error().text());
  auto layout = restore::ParseLayout(*metadata);
  if (!layout) return Errorf("The copy's disk layout could not be read: {}", layout.error().text());

  auto probed = windisk::Probe(number, sys);
  if (!probed) return Errorf("Disk {} could not be read: {}", number, probed.error().text());
  const int64_t disk_size = probed->Disk.Size;
  if (disk_size < layout->Disk.Size)
    return Errorf("This disk ({}) is smaller than the one the copy came from ({}).",
                  usbstick::Human(disk_size), usbstick::Human(layout->Disk.Size));
  // The image's sectors and its partition table are those of its own disk:
  // on a disk of another sector size they would land in the wrong places.
  const int64_t sector = layout->Disk.SectorSize;
  if (probed->Disk.SectorSize != sector)
    return Errorf(
        "This disk has sectors of {} bytes, the one the copy came from had sectors of {} "
        "bytes.",
        probed->Disk.SectorSize, sector);
  if (Error e = notTheSource(number, backup_json, *image, sys)) return e;

  auto raw = winsys::RawDisk::Open(number);
  if (!raw) return Errorf("Disk {} could not be opened: {}", number, raw.error().text());

  if (Error e = checkCopy(ctx, *image, sector, *info, out)) return e;

  // The old Windows' volumes may still be mounted from this disk.
  auto locks = windisk::LockVolumes(ctx, number);
  if (!locks) return Errorf("Disk {} could not be opened: {}", number, locks.error().text());
  for (const std::string& unlocked : (*locks)->unlocked) out << "\n  " << unlocked << "\n";
  alignedDisk disk(**raw, sector);
  RestoreProgress progress(out);
  // Checked again as it is written: the file is read a second time.
  auto verified = mrby::Verify(
      ctx, *image, {.Open = mrby::WriteTo(&disk), .OnProgress = [&](int64_t done, int64_t size) {
                      progress(done, size);
                    }});
  // What passed the checks belongs on the disk even when a later record
  // failed: nothing is rolled back.
  Error flushed = (*raw)->Flush();
  out << "\n";
  if (!verified) return Errorf("The copy could not be put back: {}", verified.error().text());
  if (flushed) return Errorf("The copy could not be put back: {}", flushed.text());
  // A file replaced between the two readings is not the copy that was checked.
  if (Error e = describedChecksum(*verified, *info)) return e;

  Result<std::string> batch = layout->Disk.PartitionStyle == "GPT"
                                  ? fitTable(disk, **raw, sector, disk_size, layout->Disk.Size)
                                  : std::string();
  if (Error e = rereadTable(number, sys)) {
    if (!batch) return batch;
    return Errorf(
        "The copy was put back, but Windows did not take up the disk's new partitions: {}",
        e.text());
  }
  return batch;
}

}  // namespace

std::optional<int64_t> backupSectorSize() {
  auto found = findBackup();
  if (!found || samePC(found->Info.Machine.UUID, found->Info.Machine.Serial)) return std::nullopt;
  auto image = imagePath(found->Path, found->Info);
  if (!image) return std::nullopt;
  auto metadata = mrby::ReadMetadata(*image);
  if (!metadata) return std::nullopt;
  auto layout = restore::ParseLayout(*metadata);
  if (!layout) return std::nullopt;
  return layout->Disk.SectorSize;
}

int peRestore(const Context& ctx, const std::string& backup_json, int disk,
              const std::string& batch_path, std::ostream& out, windisk::System& sys) {
  auto batch = restore(ctx, backup_json, disk, out, sys);
  if (!batch) {
    out << "\n  " << batch.error().text() << "\n" << std::flush;
    return 1;
  }
  return writeBatch(batch_path, *batch) ? 1 : 0;
}

}  // namespace bm::pe
