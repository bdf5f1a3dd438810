#pragma once
// A disk in memory for tests and fuzz targets. Until written it reads
// as the bytes it was made with and zeros past them; only written 4 KiB chunks
// are stored, so a disk of terabytes costs what is written to it.

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace bm::testing {

class MemDisk : public io::ReadWriterAt {
 public:
  explicit MemDisk(int64_t size, std::span<const uint8_t> contents = {})
      : size_(size), initial_(contents.begin(), contents.end()) {}

  int64_t size() const { return size_; }

  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (Error err = check(buf.size(), offset)) return err;
    for (size_t done = 0; done < buf.size();) {
      const int64_t at = offset + static_cast<int64_t>(done);
      const size_t n = std::min(buf.size() - done, static_cast<size_t>(kChunk - at % kChunk));
      std::span<uint8_t> piece = buf.subspan(done, n);
      auto it = chunks_.find(at / kChunk);
      if (it == chunks_.end())
        unwritten(piece, at);
      else
        std::copy_n(it->second.begin() + at % kChunk, n, piece.begin());
      done += n;
    }
    return {};
  }

  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override {
    if (Error err = check(bytes.size(), offset)) return err;
    for (size_t done = 0; done < bytes.size();) {
      const int64_t at = offset + static_cast<int64_t>(done);
      const size_t n = std::min(bytes.size() - done, static_cast<size_t>(kChunk - at % kChunk));
      auto [it, fresh] = chunks_.try_emplace(at / kChunk);
      if (fresh) {
        it->second.resize(kChunk);
        unwritten(it->second, at / kChunk * kChunk);
      }
      std::copy_n(bytes.begin() + done, n, it->second.begin() + at % kChunk);
      done += n;
    }
    return {};
  }

  // The bytes at offset, for looking at what was written.
  std::vector<uint8_t> Bytes(int64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    if (ReadAt(out, offset)) out.clear();
    return out;
  }

 private:
  static constexpr int64_t kChunk = 4096;

  Error check(size_t n, int64_t offset) const {
    if (offset < 0 || offset > size_ || static_cast<int64_t>(n) > size_ - offset)
      return Errorf("offset {} and length {} are outside the {}-byte disk", offset, n, size_);
    return {};
  }
  // What an unwritten stretch at offset at holds.
  void unwritten(std::span<uint8_t> out, int64_t at) const {
    const int64_t have = std::clamp<int64_t>(static_cast<int64_t>(initial_.size()) - at, 0,
                                             static_cast<int64_t>(out.size()));
    std::copy_n(initial_.begin() + (have > 0 ? at : 0), have, out.begin());
    std::fill(out.begin() + have, out.end(), 0);
  }

  int64_t size_;
  std::vector<uint8_t> initial_;
  std::map<int64_t, std::vector<uint8_t>> chunks_;
};

}  // namespace bm::testing
