#pragma once
// The reading side shared by ReadMetadata and verification: a buffered,
// counting source and the header with its metadata.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/io.h"

namespace bm::mrby {

// "image is corrupt: <text>", wrapping ErrCorrupt.
Error Corrupt(std::string_view text);

// Reads source through a buffer of buffer_size bytes and counts the bytes it
// hands out, so that positions are those of the file.
class Source {
 public:
  Source(io::Reader& source, size_t buffer_size);

  // Fills all of buf; on a short read gives the reason ("unexpected end of
  // file", or the source's own error) and leaves the bytes read in buf.
  Error ReadFull(std::span<uint8_t> buf);
  // The bytes handed out so far.
  int64_t Count() const { return count_; }

 private:
  io::Reader& source_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t begin_ = 0, end_ = 0;
  int64_t count_ = 0;
  bool eof_ = false;
};

struct Header {
  uint32_t FormatVersion = 0;
  std::string Metadata;
};

// The header and the metadata; sha (when given) sees every byte read.
Result<Header> ReadHeader(Source& in, crypto::Sha256* sha);

}  // namespace bm::mrby
