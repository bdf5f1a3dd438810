#pragma once
// A file read from its storage device rather than from the system's file
// cache, so that a check of bytes just written checks what the device holds
// and not the copy of them that is still in memory. On Windows the file is
// opened without buffering (FILE_FLAG_NO_BUFFERING); elsewhere its written
// pages are flushed and dropped from the cache, and it is read with O_DIRECT
// where its file system takes it (some accept O_DIRECT and still read through
// the cache, which the dropping covers). Uncached transfers want whole sectors
// at sector offsets into aligned memory: the file is read in large aligned
// pieces, the last one ending short where the file ends, and handed out from
// them in whatever lengths the caller asks for.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace bm::winsys {

class DeviceFile final : public io::Reader {
 public:
  // For reading; "open <path>: <system's message>" when it cannot be opened.
  static Result<std::unique_ptr<DeviceFile>> Open(std::string_view path);

  DeviceFile(const DeviceFile&) = delete;
  DeviceFile& operator=(const DeviceFile&) = delete;
  ~DeviceFile() override;

  // The file's size when it was opened.
  int64_t Size() const { return size_; }
  // Up to buf.size() bytes; 0 at the end of the file.
  Result<size_t> Read(std::span<uint8_t> buf) override;

  // The bytes of one transfer from the device: a whole number of sectors of
  // any device in use.
  static constexpr size_t kPiece = size_t{4} << 20;

 private:
  // What the platform's open gives: the handle (a file descriptor, or a
  // Windows HANDLE), the file's size, and the unit that the offsets, lengths
  // and memory addresses of its transfers are whole multiples of.
  struct Opened {
    intptr_t handle = -1;
    int64_t size = 0;
    size_t unit = 4096;
  };
  // The platform's halves.
  static Result<Opened> openDevice(std::string_view path);
  // Reads into buf (whole units, at a unit-aligned address) from offset (a
  // whole number of units); fewer bytes only where the file ends.
  Result<size_t> readDevice(std::span<uint8_t> buf, int64_t offset);
  void closeDevice();

  DeviceFile(std::string path, const Opened& opened);
  Error fill();

  struct AlignedFree {
    size_t align;
    void operator()(uint8_t* p) const;
  };

  std::string path_;
  intptr_t handle_;
  int64_t size_;
  size_t unit_;
  std::unique_ptr<uint8_t[], AlignedFree> piece_;
  int64_t next_ = 0;            // the file offset of the next transfer
  size_t begin_ = 0, end_ = 0;  // what of piece_ is still to hand out
  bool end_of_file_ = false;
};

}  // namespace bm::winsys
