#pragma once
// A writer of dynamically expanding VHDX files without a parent. The fixed
// structures are written when the file is made; a 2 MiB data block takes room
// in the file only once non-zero data arrives for it; the block allocation
// table stays in memory and is written by Close. Until then the writer also
// reads back what it holds, so that a partition table inside can be rewritten.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "winsys/file.h"
#include "winsys/pending_file.h"
#include "winsys/write_back.h"

namespace bm::vhdx {

// Serves one caller at a time: Create (or CreateBeside), any number of
// WriteAt and ReadAt, then Close (keep the file) or Abort (discard it).
class Writer final : public io::ReadWriterAt {
 public:
  // A new file at path (emptied when it exists) for a disk of size bytes.
  // A failed Create leaves no file behind.
  static Result<std::unique_ptr<Writer>> Create(std::string_view path, int64_t size,
                                                uint32_t logical_sector_size,
                                                uint32_t physical_sector_size);
  // The same, written beside path under path + ".part": Close renames it over
  // path, and Abort or a failed Close removes it, so that path never holds a
  // half-made disk.
  static Result<std::unique_ptr<Writer>> CreateBeside(std::string_view path, int64_t size,
                                                      uint32_t logical_sector_size,
                                                      uint32_t physical_sector_size);
  // A writer neither closed nor aborted is aborted: the file is deleted.
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override;
  // Takes room in the file only where a block holds data already.
  Error WriteZeros(std::span<const uint8_t> zeros, int64_t offset) override;
  // Bytes that were never written read as zeros.
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  // Writes the allocation table, fixes the file's length, flushes and closes
  // it (and, beside, renames it). A second call does nothing.
  Error Close();
  // Discards the file: the one being written, or the one that Close kept.
  void Abort();

 private:
  Writer(std::string path, int64_t size, int64_t chunkRatio, std::vector<uint64_t> bat,
         int64_t next);
  static Result<std::unique_ptr<Writer>> create(std::string_view path, bool beside, int64_t size,
                                                uint32_t logical_sector_size,
                                                uint32_t physical_sector_size);
  winsys::File& file() { return pending_ ? pending_->file() : plain_; }
  // The BAT entry of the data block that holds virtual disk offset pos.
  uint64_t& entryAt(int64_t pos);
  // WriteAt, or WriteZeros when the bytes are known to be zeros.
  Error write(std::span<const uint8_t> bytes, int64_t offset, bool zeros);
  // The closed and bounds checks of a read or write (op) of length bytes at offset.
  Error check(std::string_view op, size_t length, int64_t offset) const;
  Error writeBAT();

  winsys::File plain_;                          // Create's file
  std::optional<winsys::PendingFile> pending_;  // CreateBeside's, under its temporary name
  std::string path_;                            // the file's final name
  int64_t size_;
  int64_t chunkRatio_;
  std::vector<uint64_t> bat_;
  int64_t next_;
  bool closed_ = false;
  bool atPath_ = false;  // a file of this writer lies at path_
  // The disk is written from its start on, so the file below the newest
  // block is finished: it goes to the device while later blocks are written,
  // and Close's flush has only the last stretch to wait for. Stopped before
  // the file closes.
  std::optional<winsys::WriteBehind> writeBack_;
};

}  // namespace bm::vhdx
