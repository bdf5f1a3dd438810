// Verifying untrusted image files: the input is the file. Whatever it holds,
// verification must end with a result or an error, write only within the
// format's limits, and never report more bytes read than the input has.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "mrby/mrby.h"

namespace {

class Input : public bm::io::Reader {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bm::Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), size_ - pos_);
    if (n) std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Checks each write and touches its bytes, so that a bad span shows.
class Target : public bm::io::WriterAt {
 public:
  bm::Error WriteAt(std::span<const uint8_t> bytes, int64_t offset) override {
    if (offset < 0 || bytes.size() > (4u << 20)) std::abort();
    sum_ += std::count(bytes.begin(), bytes.end(), uint8_t{0x5A});
    return {};
  }

 private:
  size_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Target target;
  bool opened = false;
  bm::mrby::VerifyOptions options;
  options.Open = [&](std::string_view) -> bm::Result<bm::io::WriterAt*> {
    if (opened) std::abort();
    opened = true;
    return &target;
  };
  options.KeepManifest = true;
  auto r =
      bm::mrby::VerifyStream(bm::Context::Background(), in, static_cast<int64_t>(size), options);
  if (r &&
      (r->FileSize != static_cast<int64_t>(size) || r->FormatVersion < 1 || r->FormatVersion > 2))
    std::abort();
  return 0;
}
