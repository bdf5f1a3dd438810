// The checks of the image format, record by record in file order, over the
// records that the pipeline (pipeline.h) reads and works ahead. The first
// fault reported and the bytes written before it are those of a plain
// record-by-record pass: a failed write ends the writing, and every outcome
// waits for the writes before it.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/json.h"
#include "mrby/format.h"
#include "mrby/mrby.h"
#include "mrby/pipeline.h"
#include "mrby/stream.h"
#include "winsys/file.h"

namespace bm::mrby {

const Error ErrCorrupt = Error::New("image is corrupt");

namespace {

constexpr size_t kReadBuffer = 8 << 20;
constexpr int64_t kProgressStep = 64 << 20;
constexpr int64_t kMaxRatio = 256;
constexpr int64_t kRatioAllowance = int64_t{1} << 30;

// The contents of every zero record, only ever read. calloc takes a block
// this large from the system already zeroed, so its pages take no memory of
// their own while nothing writes them (a static array would lie in the
// Windows program's file).
std::span<const uint8_t> zeroContents() {
  static const std::unique_ptr<uint8_t, decltype(&std::free)> zeros(
      static_cast<uint8_t*>(std::calloc(kMaxRawLength, 1)), &std::free);
  if (!zeros) throw std::bad_alloc();
  return {zeros.get(), kMaxRawLength};
}

// The checks of each record in file order, and what they write.
class Checker {
 public:
  Checker(const Context& ctx, int64_t size, io::WriterAt* writer, const VerifyOptions& options,
          VerifyResult& result)
      : ctx_(ctx),
        size_(size),
        writer_(writer),
        keep_manifest_(options.KeepManifest),
        progress_(options.OnProgress),
        place_(options.Place),
        result_(result) {}

  // Runs the records through; the end record'r checks come last. A failed
  // write comes before any fault found later in the file, so no outcome but
  // cancellation is given before the writes queued are done.
  Error Run(Pipeline& p, crypto::Sha256& sha) {
    Error e = Records(p, sha);
    if (cancelled_) return e;
    if (Error w = p.WaitWritten()) return w;
    if (!e && progress_) progress_(result_.FileSize, result_.FileSize);
    return e;
  }

 private:
  // Stops early, with no error, once a write has failed.
  Error Records(Pipeline& p, crypto::Sha256& sha) {
    for (;;) {
      if (Error e = ctx_.Err()) {
        cancelled_ = true;
        return e;
      }
      if (p.WriteFailed()) return {};
      const RecordInFlight& r = p.Next();
      if (r.read_err) return r.read_err;
      if (r.type == kEnd) return End(p, sha, r);
      if (Error e = Record(p, r)) return e;
    }
  }

  Error Record(Pipeline& p, const RecordInFlight& r) {
    std::span<const uint8_t> contents;
    switch (r.type) {
      case kCompressed:
        if (r.decode_err)
          return Corrupt(
              fmt::format("record at byte {} does not decompress: {}", r.pos, r.decode_err));
        if (r.decoded != r.raw)
          return Corrupt(fmt::format("record at byte {} decompressed to {} bytes, want {}", r.pos,
                                     r.decoded, r.raw));
        decompressed_ += static_cast<int64_t>(r.decoded);
        if (decompressed_ > kMaxRatio * r.End() + kRatioAllowance)
          return Corrupt(
              fmt::format("compressed more than {}:1 (record at byte {})", kMaxRatio, r.pos));
        if (writer_) contents = {r.out.get(), r.decoded};  // kept only for a writer
        break;
      case kRaw:
        if (r.stored != r.raw)
          return Corrupt(fmt::format("raw record length mismatch at byte {}", r.pos));
        contents = r.Payload();
        break;
      case kZero:
        if (r.stored != 0)
          return Corrupt(fmt::format("zero record with payload at byte {}", r.pos));
        if (writer_) contents = zeroContents().first(r.raw);
        break;
      case kManifest: return ManifestRecord(r);
      default: return Corrupt(fmt::format("unknown record type {} at byte {}", r.type, r.pos));
    }
    if (r.type != kZero && r.actual_crc != r.crc)
      return Corrupt(
          fmt::format("CRC mismatch for disk offset {} (record at byte {})", r.offset, r.pos));
    if (place_)
      if (Error e = place_(r.offset, r.raw))
        return Wrapf(e, "writing disk offset {}: {}", r.offset, e);
    if (writer_) p.Write(contents);
    Report(r.End(), size_);
    return {};
  }

  Error ManifestRecord(const RecordInFlight& r) {
    if (result_.FormatVersion < 2 || r.stored != r.raw || r.offset != 0 || r.actual_crc != r.crc)
      return Corrupt(fmt::format("bad manifest record at byte {}", r.pos));
    if (r.stored % kPieceSize != 0)
      return Corrupt("manifest length is not a whole number of entries");
    const auto payload = r.Payload();
    for (size_t at = 0; at < payload.size(); at += kPieceSize) {
      const auto e = payload.subspan(at, kPieceSize);
      Piece p;
      p.Off = le::Load<int64_t>(e, 0);
      p.Len = le::Load<uint32_t>(e, 8);
      p.Zero = e[12] == 1;
      std::copy_n(e.begin() + 16, p.Hash.size(), p.Hash.begin());
      // The end held unsigned and the boundary compared as a difference, so
      // that nothing near the limits overflows.
      if (p.Off < 0 || static_cast<uint64_t>(p.Off) < piece_end_ || p.Len < 1 ||
          p.Len > kPieceBlock || p.Off % kPieceBlock > kPieceBlock - p.Len)
        return Corrupt(fmt::format("bad manifest entry at disk offset {}", p.Off));
      piece_end_ = static_cast<uint64_t>(p.Off) + p.Len;
      if (keep_manifest_) result_.Manifest.push_back(p);
    }
    return {};
  }

  Error End(Pipeline& p, crypto::Sha256& sha, const RecordInFlight& r) {
    if (r.actual_crc != r.crc) return Corrupt("end record checksum mismatch");
    const auto payload = r.Payload();
    auto trailer = json::Parse<Trailer>(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!trailer) return Corrupt(fmt::format("bad trailer: {}", trailer.error()));
    result_.Trailer = *trailer;
    p.WaitHashed(r);
    result_.SHA256 = sha.Sum();
    if (!r.have_checksum) return Corrupt("missing file checksum");
    if (r.checksum != result_.SHA256) return Corrupt("file SHA-256 mismatch");
    if (r.extra || (size_ >= 0 && size_ != r.count_after))
      return Corrupt("unexpected bytes after end of image");
    result_.FileSize = r.count_after;
    return {};
  }

  void Report(int64_t done, int64_t size) {
    if (!progress_ || done - reported_ < kProgressStep) return;
    progress_(done, size);
    reported_ = done;
  }

  const Context& ctx_;
  int64_t size_;
  io::WriterAt* writer_;
  bool keep_manifest_;
  const Progress& progress_;
  const std::function<Error(int64_t, size_t)>& place_;
  VerifyResult& result_;
  int64_t decompressed_ = 0;
  // Unsigned: a piece may end at 2^63, one past the largest offset.
  uint64_t piece_end_ = 0;
  int64_t reported_ = 0;
  bool cancelled_ = false;
};

}  // namespace

OpenWriter WriteTo(io::WriterAt* writer) {
  return [writer](std::string_view) -> Result<io::WriterAt*> { return writer; };
}

Result<VerifyResult> VerifyStreamTo(const Context& ctx, io::Reader& source, int64_t size,
                                    const VerifyOptions& options) {
  if (size >= 0 && size < kMinFileSize) return Corrupt("file too small");
  // No larger than the file and the one byte looked for after it.
  Source in(source, size >= 0 ? static_cast<size_t>(std::min<int64_t>(size + 1, kReadBuffer))
                              : kReadBuffer);
  crypto::Sha256 sha;
  auto header = ReadHeader(in, &sha);
  if (!header) return header.error();
  VerifyResult result;
  result.FormatVersion = header->FormatVersion;
  result.Metadata = std::move(header->Metadata);
  io::WriterAt* writer = nullptr;
  if (options.Open) {
    auto w = options.Open(result.Metadata);
    if (!w) return w.error();
    writer = *w;
  }
  Checker checker(ctx, size, writer, options, result);
  Pipeline pipeline(in, sha, writer);
  if (Error e = checker.Run(pipeline, sha)) return e;
  return result;
}

Result<VerifyResult> Verify(const Context& ctx, std::string_view path,
                            const VerifyOptions& options) {
  auto f = winsys::File::Open(path);
  if (!f) return f.error();
  auto size = winsys::FileSize(path);
  if (!size) return size.error();
  return VerifyStreamTo(ctx, *f, static_cast<int64_t>(*size), options);
}

}  // namespace bm::mrby
