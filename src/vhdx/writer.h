#pragma once
// A writer of dynamically expanding VHDX files without a parent. The fixed
// structures are written when the file is made; a 2 MiB data block takes room
// in the file only once non-zero data arrives for it; the block allocation
// table stays in memory and is written by Close. Until then the writer also
// reads back what it holds, so that a partition table inside can be rewritten.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "winsys/file.h"

namespace bm::vhdx {

// A GUID in the Windows binary layout: the first three groups of the text
// form little-endian, the last eight bytes in text order.
using GUID = std::array<uint8_t, 16>;

// Serves one caller at a time: Create, any number of WriteAt and ReadAt, then
// Close (keep the file) or Abort (discard it).
class Writer final : public io::ReadWriterAt {
 public:
  // A new file at path (emptied when it exists) for a disk of size bytes.
  // A failed Create leaves no file behind.
  static Result<std::unique_ptr<Writer>> Create(std::string_view path, int64_t size,
                                                uint32_t logical_sector_size,
                                                uint32_t physical_sector_size);
  // A writer neither closed nor aborted is aborted: the file is deleted.
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override;
  // Bytes that were never written read as zeros.
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  // Writes the allocation table, fixes the file's length, flushes and closes
  // it. A second call does nothing.
  Error Close();
  // Closes the file unless closed already, then deletes it in every case.
  void Abort();

 private:
  Writer(winsys::File f, std::string path, int64_t size, int64_t chunkRatio,
         std::vector<uint64_t> bat, int64_t next);
  // The BAT entry of the data block that holds virtual disk offset pos.
  uint64_t& entryAt(int64_t pos);
  // The closed and bounds checks of a read or write (op) of length bytes at offset.
  Error check(std::string_view op, size_t length, int64_t offset) const;
  Error writeBAT();

  winsys::File f_;
  std::string path_;
  int64_t size_;
  int64_t chunkRatio_;
  std::vector<uint64_t> bat_;
  int64_t next_;
  bool closed_ = false;
};

// A new random (version 4) GUID.
Result<GUID> randomGUID();
// The GUID written as text ("2DC27766-F623-4200-9D64-115E9BFD4A08"); the
// program stops with "bad GUID <text>" when it is not one, as this is meant
// for built-in constants only.
GUID mustGUID(std::string_view text);

}  // namespace bm::vhdx
