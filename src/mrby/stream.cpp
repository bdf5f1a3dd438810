#include "mrby/stream.h"

#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "mrby/format.h"
#include "mrby/mrby.h"

namespace bm::mrby {

namespace {
// Reads at least this long go straight to the caller. A refill for a short
// read takes no more, so that little of the large payload after a record
// header is copied through the buffer.
constexpr size_t kDirect = 128 << 10;
}  // namespace

Error Corrupt(std::string_view text) {
  return Error::Wrap(fmt::format("{}: {}", ErrCorrupt, text), ErrCorrupt);
}

Source::Source(io::Reader& source, size_t buffer_size)
    : source_(source),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(buffer_size)),
      size_(buffer_size) {}

Error Source::ReadFull(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (begin_ == end_) {
      if (eof_) return Error::New("unexpected end of file");
      if (buf.size() - done >= kDirect) {
        // A large read skips the buffer, sparing a copy.
        auto n = source_.Read(buf.subspan(done));
        if (!n) return n.error();
        if (*n == 0) eof_ = true;
        done += *n;
        count_ += static_cast<int64_t>(*n);
        continue;
      }
      auto n = source_.Read({buf_.get(), std::min(size_, kDirect)});
      if (!n) return n.error();
      if (*n == 0) {
        eof_ = true;
        continue;
      }
      begin_ = 0;
      end_ = *n;
    }
    const size_t n = std::min(buf.size() - done, end_ - begin_);
    std::memcpy(buf.data() + done, buf_.get() + begin_, n);
    begin_ += n;
    done += n;
    count_ += static_cast<int64_t>(n);
  }
  return {};
}

Result<Header> ReadHeader(Source& in, crypto::Sha256* sha) {
  std::array<uint8_t, kHeaderSize> h{};
  if (Error e = in.ReadFull(h)) return Corrupt(fmt::format("reading header: {}", e));
  if (sha) sha->Update(h);
  if (!std::equal(kMagic.begin(), kMagic.end(), h.begin()))
    return Error::New("not a .mrby image (bad magic)");
  Header out;
  out.FormatVersion = le::Load<uint32_t>(h, 8);
  if (out.FormatVersion != 1 && out.FormatVersion != 2)
    return Errorf("unsupported .mrby format version {}", out.FormatVersion);
  const uint32_t length = le::Load<uint32_t>(h, 12);
  if (length > kMaxMetadata) return Corrupt(fmt::format("metadata length {}", length));
  out.Metadata.resize(length);
  auto meta = std::span(reinterpret_cast<uint8_t*>(out.Metadata.data()), length);
  if (Error e = in.ReadFull(meta)) return Corrupt(fmt::format("reading metadata: {}", e));
  if (sha) sha->Update(meta);
  return out;
}

}  // namespace bm::mrby
