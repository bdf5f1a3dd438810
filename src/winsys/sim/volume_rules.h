#pragma once
// What a simulated volume allows a file on it, as its file system and its
// device would on Windows: a FAT32 file ends at 4 GiB - 1 bytes, a stick's
// volume holds no more than its file system leaves for files, and once the
// volume's disk is gone (the stick pulled) every transfer fails. The Linux
// build's file functions keep these rules for the files they open on the
// simulated PC (see sim.md); fakes that write through other tools ask them
// afterwards.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "winsys/sim/sim.h"

namespace bm::winsys::sim {

// The largest file FAT32 keeps.
inline constexpr int64_t kLargestFAT32File = 4294967295;

// What an empty file system leaves for files, and the unit it gives them.
struct FileSystemRoom {
  int64_t bytes = 0;
  int64_t cluster = 0;
};

// The room of the file system of kind fs ("FAT32", "NTFS") on the partition
// of length bytes at offset of a disk's data file, read from its boot
// sector; nothing when the bytes hold no such file system.
std::optional<FileSystemRoom> RoomOf(const std::filesystem::path& data, int64_t offset,
                                     int64_t length, std::string_view fs);

// The disk is pulled out: its volumes leave volumes.json, their drive folders
// go, and then disks/<number> goes.
Error PullDisk(int64_t number);

class VolumeRules {
 public:
  // The rules for the file at a Windows path of the simulated PC, opened
  // for writing or not, when the volume holding it lies on a removable disk
  // or is FAT32; none for other paths and for attached disk images.
  static std::shared_ptr<VolumeRules> For(std::string_view windows_path, bool writing);

  // The error codes below are the Linux build's stand-ins for what Windows
  // answers: ENODEV for a volume whose device has gone
  // (ERROR_DEVICE_NOT_CONNECTED), ENOSPC for a full volume and for a FAT32
  // file past its limit (ERROR_DISK_FULL, as FAT32 reports both); 0 when the
  // transfer may go on.

  // Before any transfer.
  uint32_t Present() const;
  // Before the file grows from size bytes to grown_to bytes. Pulls the stick
  // where its disk.json says so.
  uint32_t Grow(int64_t size, int64_t grown_to);
  // After another program wrote the file, size bytes, past these rules:
  // what its writing would have failed with.
  uint32_t Written(int64_t size) const;
  // After the file's last transfer, when it was open for writing (and after
  // a removal): volumes.json's free bytes follow what the files take.
  void Settle();

 private:
  VolumeRules() = default;
  // The bytes the volume's files and folders take.
  int64_t used() const;
  // What a folder and everything below it take.
  int64_t folderUsed(const std::filesystem::path& dir) const;
  int64_t clusters(int64_t bytes) const { return (bytes + cluster_ - 1) / cluster_ * cluster_; }

  std::string guid_;
  int64_t disk_ = 0;
  std::filesystem::path disk_dir_;
  std::filesystem::path drive_;  // the drive folder whose files the volume holds
  std::string rel_;              // the file's path below the volume's root, in lower case
  bool fat32_ = false;
  // For files when empty: kept on a stick's volume whose bytes hold its file system.
  std::optional<int64_t> room_;
  int64_t cluster_ = 4096;
  std::optional<Pull> pull_;
  // What this file may still take before the volume's files are counted again.
  int64_t budget_ = 0;
  bool writing_ = false;
};

}  // namespace bm::winsys::sim
