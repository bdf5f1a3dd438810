#pragma once
// A whole physical disk: \\.\PhysicalDrive<n> on Windows, bypassing the
// system's cache, and the simulated PC's disks/<n>/data in the Linux build.
// Two ways to use it: RawDisk for writing images, whose contiguous writes
// gather in one large aligned buffer so that the device sees few, large,
// aligned requests however small the writes that reach it; and ExactDisk for
// measuring the device, whose every transfer is the caller's own request.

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

// How a disk is opened.
struct DiskAccess {
  bool write = true;  // for writing as well as reading
  // Whether others may read or write the disk meanwhile: Windows' share
  // modes; the simulated PC's disks have none.
  bool share_read = true;
  bool share_write = true;
};

// For reading and writing images; others may read and write it meanwhile.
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
};

// For measuring the device: each Transfer is one request of exactly the
// caller's bytes at its offset, neither gathered nor split, past the system's
// cache, so that its time is the device's. The caller's memory is aligned to
// 4096 bytes and its offsets and lengths are whole sectors, as uncached
// transfers need. Like a device the disk ends at its size: a transfer that
// crosses the end moves what lies before it, a write at the end fails, and the
// simulated PC's data file never grows.
class ExactDisk {
 public:
  // Disk number as access says; "open \\.\PhysicalDrive<n>: ..." when it
  // cannot be opened.
  static Result<std::unique_ptr<ExactDisk>> Open(int number, DiskAccess access);

  ExactDisk(const ExactDisk&) = delete;
  ExactDisk& operator=(const ExactDisk&) = delete;

  int64_t Size() const { return size_; }

  // Reads into buf or writes buf at offset in one request; the bytes moved,
  // fewer only where the disk ends. "read \\.\PhysicalDrive<n>: ..." or
  // "write ..." when the device refuses it.
  Result<size_t> Transfer(bool write, std::span<uint8_t> buf, int64_t offset);
  // Has the device write its own cache through ("flush ..." when it fails).
  Error Flush();

 private:
  ExactDisk(File file, std::string path, int64_t size, int64_t holds)
      : file_(std::move(file)), path_(std::move(path)), size_(size), holds_(holds) {}

  File file_;
  std::string path_;
  int64_t size_ = 0;
  int64_t holds_ = 0;  // see DiskDevice::holds
};

}  // namespace bm::winsys
