#pragma once
// A file read from its storage device rather than from the system's file
// cache, so that a check of bytes just written checks what the device holds
// and not the copy of them that is still in memory. On Windows the file is
// opened without buffering (FILE_FLAG_NO_BUFFERING); elsewhere its written
// pages are flushed and dropped from the cache, and it is read with O_DIRECT
// where its file system takes it (some accept O_DIRECT and still read through
// the cache, which the dropping covers). Uncached transfers want whole sectors
// at sector offsets into aligned memory: the file is read in large aligned
// pieces, the last one ending short where the file ends, by a thread of its
// own that reads the next piece while the caller takes the bytes of the last
// one in whatever lengths it asks for.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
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

  struct AlignedFree {
    size_t align;  // set with the memory (a default here would keep Piece from having one)
    void operator()(uint8_t* p) const;
  };
  // One of the two pieces that the reading thread fills in turn while the
  // caller takes the bytes of the other, so that the device is kept busy.
  struct Piece {
    std::unique_ptr<uint8_t[], AlignedFree> bytes;
    size_t length = 0;
    bool full = false;  // read, and not yet all handed out
    bool last = false;  // the file ends with it
    Error error;        // the read that stopped the thread
  };
  // At the first Read: the pieces' memory, aligned for uncached transfers,
  // and the thread that fills them.
  void startReading();
  // The reading thread's loop, and its one piece from offset at.
  void readAhead();
  Error fill(Piece& piece, int64_t at);

  std::string path_;
  intptr_t handle_;
  int64_t size_;
  size_t unit_;

  std::mutex mu_;
  std::condition_variable changed_;
  Piece pieces_[2];
  bool stop_ = false;
  std::thread reader_;  // started by the first Read

  // The caller's side.
  size_t current_ = 0;  // the piece being handed out
  size_t begin_ = 0;    // what of it is handed out already
  bool ended_ = false;
  Error failed_;
};

}  // namespace bm::winsys
