#pragma once
// The shapes of byte sources and targets that the disk-image code passes
// around: a sequential source (an image file, a download), and targets that
// are read and written at byte offsets (a physical disk, a virtual disk file,
// a chain of images being applied).

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace bm::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buf.size() bytes; 0 only at the end of the data.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class WriterAt {
 public:
  virtual ~WriterAt() = default;
  // All of bytes at offset, or an error.
  virtual Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) = 0;
  // The same for bytes that are all zeros: a target that knows where it
  // reads zeros already may leave those out instead of looking at them.
  virtual Error WriteZeros(std::span<const uint8_t> zeros, int64_t offset) {
    return WriteAt(zeros, offset);
  }
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills all of buf from offset, or gives an error.
  virtual Error ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
};

// A disk: read and written at byte offsets.
class ReadWriterAt : public ReaderAt, public WriterAt {};

}  // namespace bm::io
