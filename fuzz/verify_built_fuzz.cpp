// Verifying images that the image writer builds from a fuzzed list of
// records. The checksums come out right, so the fuzzed lengths, offsets,
// types and manifest entries reach the checks behind them; damage applied
// after writing reaches the checksums themselves. Whatever verification
// accepts must keep the format's rules: writes within the record limits, a
// manifest in order whose pieces cross no 1 MiB boundary. An image made only
// of what the writer makes, kept whole, must be accepted.

#include <fuzzer/FuzzedDataProvider.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "mrby/format.h"
#include "mrby/mrby.h"
#include "mrby/writer.h"
#include "testing/image_fixtures.h"

namespace {

using bm::mrby::Piece;
using bm::mrby::Record;

constexpr uint64_t kBlock = bm::mrby::kPieceBlock;
constexpr uint64_t kTop = uint64_t{1} << 63;  // one past the largest disk offset

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Offsets are worked out unsigned and taken as the file would hold them.
int64_t AsOffset(uint64_t v) { return std::bit_cast<int64_t>(v); }

// A disk offset: anywhere, or near where the checks turn: 0, a 1 MiB
// boundary, the end of the piece before, the top of the range.
int64_t Offset(FuzzedDataProvider& in, uint64_t previous_end) {
  const uint64_t near = in.ConsumeIntegralInRange<uint64_t>(0, 4);
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return in.ConsumeIntegral<int64_t>();
    case 1: return in.ConsumeIntegral<uint16_t>();
    case 2: return AsOffset(previous_end + near - 2);
    case 3: return AsOffset(in.ConsumeIntegral<uint64_t>() / kBlock * kBlock + near - 2);
    default: return AsOffset(kTop - kBlock * in.ConsumeIntegralInRange<uint64_t>(0, 2) - near);
  }
}

// A piece length: any, short, up to the next 1 MiB boundary or about a block.
uint32_t Length(FuzzedDataProvider& in, int64_t offset) {
  const uint32_t near = in.ConsumeIntegralInRange<uint32_t>(0, 2);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegral<uint32_t>();
    case 1: return in.ConsumeIntegralInRange<uint32_t>(0, 16);
    case 2:
      return static_cast<uint32_t>(kBlock - std::bit_cast<uint64_t>(offset) % kBlock) + near - 1;
    default: return static_cast<uint32_t>(kBlock) + near - 1;
  }
}

// Contents that compress well: a short fuzzed pattern repeated. Mostly
// short, as large ones are slow to make; else of a length where the record
// limits and the decoder's buffers turn. Made without a byte-by-byte fill,
// which is slow for megabytes under the sanitizers.
class Contents {
 public:
  explicit Contents(FuzzedDataProvider& in) {
    static constexpr size_t kLarge[] = {bm::mrby::kMaxRawLength - 1, bm::mrby::kMaxRawLength,
                                        bm::mrby::kMaxRawLength + 1, (8u << 20) + 1};
    // Picked from the end, so that an input that runs out (all zeros) makes short ones.
    const size_t pick = 31 - in.ConsumeIntegralInRange<size_t>(0, 31);
    n_ = pick < std::size(kLarge) ? kLarge[pick] : in.ConsumeIntegralInRange(0, 4096);
    std::string pattern = in.ConsumeRandomLengthString(16);
    if (pattern.empty()) pattern.push_back('\0');
    bytes_ = std::make_unique_for_overwrite<uint8_t[]>(n_);
    size_t done = std::min(n_, pattern.size());
    std::memcpy(bytes_.get(), pattern.data(), done);
    for (; done < n_; done *= 2)
      std::memcpy(bytes_.get() + done, bytes_.get(), std::min(done, n_ - done));
  }
  std::span<const uint8_t> bytes() const { return {bytes_.get(), n_}; }

 private:
  size_t n_ = 0;
  std::unique_ptr<uint8_t[]> bytes_;
};

// A zero record's length: mostly short, or the largest.
uint32_t ZeroLength(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 7) == 7) return bm::mrby::kMaxRawLength + in.ConsumeBool();
  return in.ConsumeIntegralInRange<uint32_t>(0, 4096);
}

// Whether a manifest keeps the rules: in order, 1 byte to 1 MiB, within a block.
bool Ordered(const std::vector<Piece>& pieces) {
  uint64_t end = 0;
  for (const Piece& p : pieces) {
    const uint64_t off = std::bit_cast<uint64_t>(p.Off);
    if (p.Off < 0 || off < end || p.Len < 1 || p.Len > kBlock || off % kBlock + p.Len > kBlock)
      return false;
    end = off + p.Len;
  }
  return true;
}

// The image built from the input, and whether it is sound as built.
struct Built {
  std::string file;
  bool sound = true;
};

Built Build(FuzzedDataProvider& in) {
  Built b;
  bm::mrby::ImageWriter w(bm::mrby::CollectInto(b.file), 1);
  const uint32_t version = in.ConsumeIntegralInRange<uint32_t>(1, 2);
  if (w.Begin(version, in.ConsumeBool() ? "{}" : in.ConsumeRandomLengthString(64))) std::abort();
  std::vector<Piece> manifest;  // over all manifest records, in file order
  uint64_t previous_end = 0;
  const int records = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < records; i++) {
    bm::Result<Record> r = bm::Error::New("none");
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: {
        // The writer refuses contents above 4 MiB; compressed by hand, they
        // make a record that expands past any length it may state.
        const Contents contents(in);
        const std::span<const uint8_t> c = contents.bytes();
        const int64_t offset = Offset(in, previous_end);
        r = bm::mrby::CompressedRecord(offset, c, 1);
        if (!r) {
          Record big;
          const size_t bound = ZSTD_compressBound(c.size());
          auto packed = std::make_unique_for_overwrite<char[]>(bound);
          big.Payload.assign(packed.get(),
                             ZSTD_compress(packed.get(), bound, c.data(), c.size(), 1));
          big.Header = {bm::mrby::kCompressed, bm::mrby::kMaxRawLength, offset,
                        static_cast<uint32_t>(big.Payload.size()), bm::crypto::Crc32c(c)};
          r = big;
          b.sound = false;
        }
        break;
      }
      case 1: r = bm::mrby::RawRecord(Offset(in, previous_end), Contents(in).bytes()); break;
      case 2: r = bm::mrby::ZeroRecord(Offset(in, previous_end), ZeroLength(in)); break;
      case 3: {
        std::vector<Piece> pieces(in.ConsumeIntegralInRange(0, 4));
        for (Piece& p : pieces) {
          p.Off = Offset(in, previous_end);
          p.Len = Length(in, p.Off);
          p.Zero = in.ConsumeBool();
          previous_end = std::bit_cast<uint64_t>(p.Off) + p.Len;
        }
        manifest.insert(manifest.end(), pieces.begin(), pieces.end());
        r = bm::mrby::ManifestRecord(pieces);
        if (version < 2 || !Ordered(manifest)) b.sound = false;
        break;
      }
      default: {
        // Any header over a fuzzed payload, its CRC right or not.
        Record any;
        any.Payload = in.ConsumeRandomLengthString(256);
        any.Header.Type = in.ConsumeIntegral<uint8_t>();
        any.Header.RawLength = in.ConsumeIntegral<uint32_t>();
        any.Header.DiskOffset = Offset(in, previous_end);
        any.Header.StoredLength = static_cast<uint32_t>(any.Payload.size());
        any.Header.Crc = in.ConsumeBool() ? bm::crypto::Crc32c(Bytes(any.Payload))
                                          : in.ConsumeIntegral<uint32_t>();
        r = any;
        b.sound = false;
      }
    }
    if (!r) continue;  // contents the writer refuses
    if (in.ConsumeBool()) {
      // One header field changed after the record was made.
      auto& h = r->Header;
      switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: h.Type = in.ConsumeIntegral<uint8_t>(); break;
        case 1: h.RawLength = in.ConsumeIntegral<uint32_t>(); break;
        case 2: h.DiskOffset = Offset(in, previous_end); break;
        default: h.Crc = in.ConsumeIntegral<uint32_t>();
      }
      b.sound = false;
    }
    if (w.Write(*r)) std::abort();
  }
  if (in.ConsumeBool()) {
    if (w.Finish(bm::mrby::testimage::kFinished)) std::abort();
  } else {
    const std::string trailer = in.ConsumeRandomLengthString(64);
    const auto n = static_cast<uint32_t>(trailer.size());
    if (w.Write({bm::mrby::kEnd, n, 0, n, bm::crypto::Crc32c(Bytes(trailer))}, Bytes(trailer)) ||
        w.Checksum())
      std::abort();
    b.sound = false;
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Built b = Build(in);
  // Damage after writing: a byte changed, the file cut or lengthened.
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: break;
    case 1:
      if (!b.file.empty())
        b.file[in.ConsumeIntegralInRange<size_t>(0, b.file.size() - 1)] ^=
            static_cast<char>(in.ConsumeIntegralInRange(1, 255));
      b.sound = false;
      break;
    case 2:
      b.file.resize(in.ConsumeIntegralInRange<size_t>(0, b.file.size()));
      b.sound = false;
      break;
    default: b.file += in.ConsumeRandomLengthString(4); b.sound = false;
  }
  const int64_t size_given = in.ConsumeBool() ? -1 : static_cast<int64_t>(b.file.size());

  bm::mrby::testimage::LimitWriter target;
  bm::mrby::testimage::MemReader source(b.file);
  auto r = bm::mrby::VerifyStreamTo(bm::Context::Background(), source, size_given,
                                  {.Open = bm::mrby::WriteTo(&target), .KeepManifest = true});
  if (b.sound && !r) std::abort();
  if (!r) return 0;
  if (r->FileSize != static_cast<int64_t>(b.file.size()) || !Ordered(r->Manifest)) std::abort();
  return 0;
}
