#pragma once
// Copying files: replacing a file by a copy so that its name never holds half
// a file, one file's bytes on their way to a copy, and the other ways of
// copying that the stick test measures beside them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "winsys/file.h"

namespace bm::winsys {

// Copies source to destination + ".new", flushes it and renames that to
// destination. An existing destination is first moved aside to destination +
// ".old-" and the time in nanoseconds since 1970 (from clock), and stays
// there. After a failure no ".new" file is left, and the destination is
// unchanged, or moved aside when only the last rename failed.
Error CopyFile(std::string_view source, std::string_view destination, Clock& clock = SystemClock());

// One file's bytes on their way to a copy. Each step moves up to a buffer's
// length: through the buffer, or, where the system copies between files by
// itself, without lifting the bytes out of its cache.
class FileTransfer {
 public:
  // The source for reading, the destination created or emptied.
  static Result<FileTransfer> Open(std::string_view source, std::string_view destination);
  // The bytes moved; 0 at the source's end.
  Result<size_t> Step(std::span<char> buffer);
  // Closes the destination and says how that went; the source closes with the object.
  Error Close() { return out_.Close(); }

 private:
  FileTransfer(File in, File out, std::string destination)
      : in_(std::move(in)), out_(std::move(out)), destination_(std::move(destination)) {}
  // One read into buffer and its write.
  Result<size_t> throughBuffer(std::span<char> buffer);

  File in_, out_;
  std::string destination_;
  bool direct_ = true;  // the system's own copy, until it says it cannot
};

// A file whose bytes are asked for before they are read, so that the storage
// device has several reads at hand at once and the reads that follow find
// the bytes in the system's cache. Only a hint: a copy is as right without
// it. Windows, whose cache reads ahead of a file read in order by itself, is
// not asked.
class ReadAhead {
 public:
  ReadAhead() = default;
  ReadAhead(ReadAhead&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  ReadAhead& operator=(ReadAhead&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  static Result<ReadAhead> Open(std::string_view path);
  // Asks for length bytes at offset and returns once the reads are on their
  // way; it waits while the device has as many at hand as it takes.
  Error Ask(int64_t offset, int64_t length);

 private:
  explicit ReadAhead(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;  // a file descriptor; none on Windows
};

// Copies source to destination (created or emptied) in 4 MB pieces, into
// space reserved for size bytes in one call beforehand (the file's allocation
// size on Windows, fallocate keeping the size elsewhere); "reserving space:
// <message>" when the system will not reserve it.
Error CopyReserved(const std::string& source, const std::string& destination, int64_t size);
// Windows' own unbuffered copy (CopyFileEx, "CopyFileEx: <message>" when it
// fails); the Linux build's CopyFile stands in for it.
Error CopyUnbuffered(const std::string& source, const std::string& destination);
// Opens the existing file at path for writing and has the device write its
// data through.
Error FlushFile(const std::string& path);

}  // namespace bm::winsys
