#pragma once
// A whole physical disk opened for reading and writing: \\.\PhysicalDrive<n>
// on Windows, bypassing the system's cache, and the simulated PC's
// disks/<n>/data in the Linux build. Writes are whole sectors; contiguous
// writes gather in one large aligned buffer, so that the device sees few,
// large, aligned requests however small the writes that reach it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "winsys/file.h"

namespace bm::winsys {

class RawDisk : public io::ReadWriterAt {
 public:
  // Disk number for reading and writing; "open \\.\PhysicalDrive<n>: ..." when
  // it cannot be opened.
  static Result<std::unique_ptr<RawDisk>> Open(int number);

  RawDisk(const RawDisk&) = delete;
  RawDisk& operator=(const RawDisk&) = delete;
  // Writes what is still gathered (its error is lost: call Flush to see it).
  ~RawDisk() override;

  int64_t Size() const { return size_; }
  // The device's logical sector size.
  int64_t SectorSize() const { return sector_; }

  // Any range within the disk; gathered writes are written first.
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  // Whole sectors within the disk. The bytes may only reach the device at a
  // later write or at Flush, whose error then tells of them.
  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override;
  // Writes what is gathered and has the device write its own cache through.
  Error Flush();

  // The size of the gathering buffer.
  static constexpr size_t kStretch = size_t{4} << 20;

 private:
  RawDisk(File file, std::string path, int64_t size, int64_t sector, bool aligned_memory);
  Error writePending();
  Error checkRange(size_t length, int64_t offset) const;

  File file_;
  std::string path_;
  int64_t size_ = 0;
  int64_t sector_ = 512;
  bool aligned_memory_ = true;  // the device takes only buffers at aligned addresses
  struct AlignedFree {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], AlignedFree> buf_;
  int64_t pending_at_ = 0;  // where the gathered bytes go
  size_t pending_ = 0;      // bytes gathered in buf_

  // This build's device: the open file, its path, its size and sector size,
  // and whether its transfers need aligned memory.
  struct Device {
    File file;
    std::string path;
    int64_t size = 0;
    int64_t sector = 512;
    bool aligned_memory = true;
  };
  static Result<Device> openDevice(int number);
};

}  // namespace bm::winsys
