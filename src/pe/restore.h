#pragma once
// Putting the old Windows back from the backup on the stick: finding a backup
// of this PC for the stick's scripts, writing its image onto a disk, fitting
// the disk's GUID partition table to the disk and telling the scripts which
// partitions to start Windows from.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "gpt/gpt.h"
#include "uploadapi/backup_info.h"
#include "windisk/windisk.h"

namespace bm::pe {

// A disk that takes only writes of whole sectors; reads pass straight
// through. The disk stays the caller's.
class alignedDisk : public io::ReadWriterAt {
 public:
  alignedDisk(io::ReadWriterAt& disk, int64_t sector_size) : disk_(disk), sector_(sector_size) {}

  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  // Refused, without touching the disk, unless offset and length are whole
  // multiples of the sector size.
  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override;

 private:
  io::ReadWriterAt& disk_;
  int64_t sector_;
};

struct FoundBackup {
  std::string Path;  // X:\bm-backup\backup.json
  uploadapi::backupInfo Info;
};

// The first drive from C: to Z: whose bm-backup\backup.json reads, parses and
// names an image file.
std::optional<FoundBackup> findBackup();

// pe-hasbackup: writes the batch file with the backup's path and description
// when a backup of this PC is on a drive and the stick is this PC's, and an
// empty one otherwise. 0 when the batch file was written, else 1.
int peHasBackup(const std::string& target_path, const std::string& batch_path);

// pe-restore: writes the image that backup_json describes onto disk number
// disk, fits its GUID partition table to the disk and writes the batch file
// with the partition numbers of the EFI system partition and of Windows. Tells
// the user on out how far it is and what went wrong. Windows is made to read
// the disk's partition table again once the last of it is written. The disk
// is asked about, and told, through sys. 0 on success, else 1.
int peRestore(const Context& ctx, const std::string& backup_json, int disk,
              const std::string& batch_path, std::ostream& out,
              windisk::System& sys = windisk::DefaultSystem());

// The partitions that the scripts start the restored Windows from, numbered
// from 1 over the used entries in array order.
struct StartPartitions {
  int ESP = 0;      // the first EFI system partition
  int Windows = 0;  // the largest basic data partition, the first on a tie
};
std::optional<StartPartitions> findStartPartitions(const gpt::Table& table);

// The logical sector size of the image that pe-hasbackup would offer to put
// back (the backup of this PC on a drive), when its layout can be read.
std::optional<int64_t> backupSectorSize();

// The progress line of checking or writing the image: the percentage
// whenever it reaches another multiple of 5, over the last one on the same
// console line.
class RestoreProgress {
 public:
  explicit RestoreProgress(std::ostream& out, std::string_view what = "Putting back your Windows")
      : out_(out), what_(what) {}
  void operator()(int64_t done, int64_t size);

 private:
  std::ostream& out_;
  std::string_view what_;
  int64_t last_ = -1;
};

}  // namespace bm::pe
