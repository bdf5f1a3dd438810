#pragma once
// In-memory sources, targets and image building for the image tests.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "mrby/writer.h"

namespace bm::mrby::testimage {

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads bytes in pieces of at most chunk bytes; fails with fail_text once
// fail_at bytes have been handed out (never when negative).
class MemReader : public io::Reader {
 public:
  explicit MemReader(std::string bytes, size_t chunk = 1 << 20, int64_t fail_at = -1,
                     std::string fail_text = "device gone")
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_(fail_at), fail_text_(fail_text) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    reads_++;
    size_t n = std::min({buf.size(), chunk_, bytes_.size() - pos_});
    if (fail_at_ >= 0) {
      if (pos_ >= static_cast<size_t>(fail_at_)) return Error::New(fail_text_);
      n = std::min(n, static_cast<size_t>(fail_at_) - pos_);
    }
    std::copy_n(bytes_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  int reads() const { return reads_; }

 private:
  std::string bytes_;
  size_t chunk_;
  int64_t fail_at_;
  std::string fail_text_;
  size_t pos_ = 0;
  int reads_ = 0;
};

// Keeps every write in order and the disk they make, and counts those given
// as zeros; fails the write number fail_on (counting from 1) with "disk full".
class MemWriter : public io::WriterAt {
 public:
  explicit MemWriter(int fail_on = 0) : fail_on_(fail_on) {}

  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override {
    if (++count_ == fail_on_) return Full;
    writes.push_back({offset, bytes.size()});
    const size_t end = static_cast<size_t>(offset) + bytes.size();
    if (disk.size() < end) disk.resize(end);
    std::copy(bytes.begin(), bytes.end(), disk.begin() + offset);
    return {};
  }
  Error WriteZeros(std::span<const uint8_t> zeros, int64_t offset) override {
    zero_writes++;
    return WriteAt(zeros, offset);
  }

  struct Write {
    int64_t offset;
    size_t length;
    friend bool operator==(const Write&, const Write&) = default;
  };
  std::vector<Write> writes;
  int zero_writes = 0;  // of the writes, those given as zeros
  std::string disk;
  inline static const Error Full = Error::New("disk full");

 private:
  int fail_on_;
  int count_ = 0;
};

// For fuzz targets: stops the program at a write that breaks the record
// limits, and reads every byte written, so that a bad span shows under the
// sanitizers.
class LimitWriter : public io::WriterAt {
 public:
  Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override {
    if (offset < 0 || bytes.size() > kMaxRawLength) std::abort();
    sum_ += std::count(bytes.begin(), bytes.end(), uint8_t{0x5A});
    return {};
  }

 private:
  size_t sum_ = 0;
};

inline const Time kFinished = Time::FromCivil(2026, 12, 17, 4, 33, 17);

// An image being built in memory: records are added through w, and Pos()
// gives where the next one starts.
class Builder {
 public:
  explicit Builder(uint32_t version = 2, std::string_view metadata = "{}") : w(CollectInto(bytes)) {
    (void)w.Begin(version, metadata);
  }
  int64_t Pos() const { return static_cast<int64_t>(bytes.size()); }
  // The finished image.
  std::string Finish() {
    (void)w.Finish(kFinished);
    return bytes;
  }

  std::string bytes;
  ImageWriter w;
};

// n bytes that compress well but are not all zero.
inline std::vector<uint8_t> Text(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>('a' + (i / 7 + seed) % 26);
  return out;
}

// A fast, reproducible stream of pseudo-random numbers (xorshift64).
class XorShift {
 public:
  explicit XorShift(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t operator()() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return x_;
  }

 private:
  uint64_t x_;
};

// n bytes that do not compress.
inline std::vector<uint8_t> Noise(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> out(n);
  XorShift next(seed);
  for (auto& b : out) b = static_cast<uint8_t>(next() >> 24);
  return out;
}

}  // namespace bm::mrby::testimage
