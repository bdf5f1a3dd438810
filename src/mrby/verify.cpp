// Verification in one forward pass. The work of a record is split over
// threads so that only the file's SHA-256 limits the speed: a reader cuts the
// file into records, a hasher digests them in file order, a few workers
// decompress and checksum them, the calling thread checks them in file
// order, and a writer thread writes what passed, in the same order, while the
// checks go on. The first fault reported and the bytes written before it are
// those of a plain record-by-record pass: a failed write ends the writing,
// and every outcome waits for the writes before it.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "mrby/decoder.h"
#include "mrby/format.h"
#include "mrby/mrby.h"
#include "mrby/stream.h"
#include "winsys/file.h"

namespace bm::mrby {

const Error ErrCorrupt = Error::New("image is corrupt");

namespace {

constexpr size_t kReadBuffer = 8 << 20;
constexpr int64_t kProgressStep = 64 << 20;
constexpr int64_t kMaxRatio = 256;
constexpr int64_t kRatioAllowance = int64_t{1} << 30;
constexpr size_t kSmallRecord = 64 << 10;

Error Corrupt(std::string text) {
  return Error::Wrap(fmt::format("{}: {}", ErrCorrupt, text), ErrCorrupt);
}

// One record on its way through the pipeline. The reader fills it, the
// hasher and a worker read it, the checker consumes it and may hand its
// contents to the writer thread; then it is reused for a later record.
struct Slot {
  // From the reader.
  uint64_t seq = 0;
  int64_t pos = 0;  // of the record header
  uint8_t type = 0;
  uint32_t raw = 0, stored = 0, crc = 0;
  int64_t offset = 0;
  std::unique_ptr<uint8_t[]> buf;  // record header and payload
  size_t cap = 0, len = 0;
  Error read_err;  // the reader stopped here
  // End record only: what follows it.
  std::array<uint8_t, kChecksumSize> checksum{};
  bool have_checksum = false, extra = false;
  int64_t count_after = 0;

  // From a worker.
  std::unique_ptr<uint8_t[]> out;  // decompressed contents
  Error decode_err;
  size_t decoded = 0;
  uint32_t actual_crc = 0;

  // From the checker: what the writer thread writes at offset.
  std::span<const uint8_t> contents;

  // A slot is free again once it has been hashed, consumed and written.
  bool filled = false, worked = false, hashed = false, consumed = false, written = true;
  bool Free() const { return !filled || (hashed && consumed && written); }

  std::span<const uint8_t> Bytes() const { return {buf.get(), len}; }
  std::span<const uint8_t> Payload() const { return Bytes().subspan(kRecordHeaderSize); }
  int64_t End() const { return pos + static_cast<int64_t>(len); }

  // Room for need bytes, keeping the record header already read.
  void Reserve(size_t need) {
    if (need <= cap) return;
    const size_t keep = std::min(cap, kRecordHeaderSize);
    cap = need <= kSmallRecord ? kSmallRecord : kRecordHeaderSize + kMaxStoredLength;
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(cap);
    if (keep) std::memcpy(bigger.get(), buf.get(), keep);
    buf = std::move(bigger);
  }
};

// Decompression and CRC-32C of one record: the parts that need no order.
// The contents are kept in the slot for the writer, or else decompressed
// into the worker's scratch buffer and dropped.
void Work(Decoder& decoder, Slot& s, std::unique_ptr<uint8_t[]>* scratch) {
  switch (s.type) {
    case kCompressed: {
      auto& out = scratch ? *scratch : s.out;
      if (!out) out = std::make_unique_for_overwrite<uint8_t[]>(kMaxRawLength);
      auto n = decoder.Decode(s.Payload(), {out.get(), kMaxRawLength});
      if (!n) {
        s.decode_err = n.error();
        return;
      }
      s.decoded = *n;
      if (s.decoded == s.raw) s.actual_crc = crypto::Crc32c({out.get(), s.decoded});
      return;
    }
    case kRaw:
    case kManifest:
    case kEnd: s.actual_crc = crypto::Crc32c(s.Payload()); return;
    default: return;
  }
}

class Pipeline {
 public:
  // With a writer, a slot holds the record's contents until they are
  // written. With the 8 MiB read buffer, memory stays near 50 MiB either
  // way: 5 slots of at most 4.5 + 4 MiB, or 7 of 4.5 MiB and 4 MiB per
  // worker.
  Pipeline(Source& in, crypto::Sha256& sha, io::WriterAt* writer)
      : in_(in), sha_(sha), writer_(writer) {
    const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
    const unsigned workers = std::clamp(hw - 1, 1u, 3u);
    slots_.resize(workers + (writer ? 2 : 4));
    try {
      threads_.emplace_back([this] { ReadLoop(); });
      threads_.emplace_back([this] { HashLoop(); });
      for (unsigned i = 0; i < workers; i++) threads_.emplace_back([this] { WorkLoop(); });
      if (writer) threads_.emplace_back([this] { WriteLoop(); });
    } catch (...) {
      Stop();
      throw;
    }
  }

  ~Pipeline() { Stop(); }

  // The next record in file order, once worked; stays valid until the next call.
  Slot& Next() {
    std::unique_lock lock(mu_);
    if (current_) {
      current_->consumed = true;
      cv_.notify_all();
    }
    Slot& s = slots_[next_ % slots_.size()];
    cv_.wait(lock, [&] { return s.filled && s.seq == next_ && s.worked; });
    next_++;
    current_ = &s;
    return s;
  }

  // Waits until the hasher has seen every byte up to the end of s.
  void WaitHashed(const Slot& s) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return s.hashed; });
  }

  // Queues the contents of the record last returned by Next() to be written
  // at its disk offset, after those queued before; its slot waits for it.
  void Write(std::span<const uint8_t> contents) {
    {
      std::lock_guard lock(mu_);
      current_->contents = contents;
      current_->written = false;
      writes_.push_back(current_);
    }
    cv_.notify_all();
  }

  // Whether a write has failed, without waiting.
  bool WriteFailed() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(write_err_);
  }

  // Waits until every queued write is done; the first failure, if any.
  Error WaitWritten() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return writes_.empty(); });
    return write_err_;
  }

 private:
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // The reader: cuts the file into records until the end record or a fault.
  void ReadLoop() {
    for (uint64_t seq = 0;; seq++) {
      Slot& s = slots_[seq % slots_.size()];
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || s.Free(); });
        if (stop_) return;
      }
      const bool more = ReadRecord(s);
      {
        std::lock_guard lock(mu_);
        s.seq = seq;
        s.filled = true;
        s.worked = s.hashed = s.consumed = false;
        s.written = true;
        if (s.read_err) {
          s.worked = s.hashed = true;
        } else {
          work_.push_back(&s);
        }
      }
      cv_.notify_all();
      if (!more) return;
    }
  }

  // Fills s with the next record; false when nothing follows it.
  bool ReadRecord(Slot& s) {
    s.pos = in_.Count();
    s.read_err = s.decode_err = Error{};
    s.have_checksum = s.extra = false;
    s.Reserve(kRecordHeaderSize);
    s.len = 0;
    auto head = std::span(s.buf.get(), kRecordHeaderSize);
    if (Error e = in_.ReadFull(head)) {
      s.read_err = Corrupt(fmt::format("truncated at byte {} (no end record): {}", in_.Count(), e));
      return false;
    }
    s.type = head[0];
    s.raw = LoadLE<uint32_t>(head, 4);
    s.offset = LoadLE<int64_t>(head, 8);
    s.stored = LoadLE<uint32_t>(head, 16);
    s.crc = LoadLE<uint32_t>(head, 20);
    const uint32_t max_stored = s.type == kEnd ? kMaxEndLength : kMaxStoredLength;
    if (s.raw > kMaxRawLength || s.stored > max_stored || s.offset < 0) {
      s.read_err = Corrupt(fmt::format("bad record header at byte {}", s.pos));
      return false;
    }
    s.Reserve(kRecordHeaderSize + s.stored);
    if (Error e = in_.ReadFull({s.buf.get() + kRecordHeaderSize, s.stored})) {
      s.read_err = Corrupt(fmt::format("truncated record at byte {}: {}", s.pos, e));
      return false;
    }
    s.len = kRecordHeaderSize + s.stored;
    if (s.type != kEnd) return true;
    // The checksum is read outside the digest; one byte more must not come.
    s.have_checksum = !in_.ReadFull(s.checksum);
    s.count_after = in_.Count();
    if (s.have_checksum) {
      uint8_t one = 0;
      s.extra = !in_.ReadFull({&one, 1});
    }
    return false;
  }

  // The hasher: every record's bytes in file order.
  void HashLoop() {
    for (uint64_t seq = 0;; seq++) {
      Slot& s = slots_[seq % slots_.size()];
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || (s.filled && s.seq == seq && !s.hashed); });
        if (stop_) return;
        if (s.read_err) return;
      }
      sha_.Update(s.Bytes());
      const bool last = s.type == kEnd;
      {
        std::lock_guard lock(mu_);
        s.hashed = true;
      }
      cv_.notify_all();
      if (last) return;
    }
  }

  void WorkLoop() {
    Decoder decoder;
    std::unique_ptr<uint8_t[]> scratch;
    for (;;) {
      Slot* s = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !work_.empty(); });
        if (stop_) return;
        s = work_.front();
        work_.pop_front();
      }
      Work(decoder, *s, writer_ ? nullptr : &scratch);
      {
        std::lock_guard lock(mu_);
        s->worked = true;
      }
      cv_.notify_all();
    }
  }

  // The only caller of the writer, in file order. A record stays at the
  // front of writes_ while it is written, so that an empty queue means all
  // done; after a failure the rest are let go unwritten.
  void WriteLoop() {
    for (;;) {
      Slot* s = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !writes_.empty(); });
        if (stop_) return;
        s = writes_.front();
        if (write_err_) {
          writes_.pop_front();
          s->written = true;
          cv_.notify_all();
          continue;
        }
      }
      Error e = writer_->WriteAt(s->contents, s->offset);
      {
        std::lock_guard lock(mu_);
        if (e) write_err_ = Wrapf(e, "writing disk offset {}: {}", s->offset, e);
        writes_.pop_front();
        s->written = true;
      }
      cv_.notify_all();
    }
  }

  Source& in_;
  crypto::Sha256& sha_;
  io::WriterAt* const writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  std::deque<Slot*> work_;
  std::deque<Slot*> writes_;
  Error write_err_;
  bool stop_ = false;
  uint64_t next_ = 0;
  Slot* current_ = nullptr;
  std::vector<std::thread> threads_;
};

// The checks of each record in file order, and what they write.
class Checker {
 public:
  Checker(const Context& ctx, int64_t size, io::WriterAt* writer, bool keep_manifest,
          const Progress& progress, VerifyResult& result)
      : ctx_(ctx),
        size_(size),
        writer_(writer),
        keep_manifest_(keep_manifest),
        progress_(progress),
        result_(result) {}

  // Runs the records through; the end record's checks come last. A failed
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
      const Slot& s = p.Next();
      if (s.read_err) return s.read_err;
      if (s.type == kEnd) return End(p, sha, s);
      if (Error e = Record(p, s)) return e;
    }
  }

  Error Record(Pipeline& p, const Slot& s) {
    std::span<const uint8_t> contents;
    switch (s.type) {
      case kCompressed:
        if (s.decode_err)
          return Corrupt(
              fmt::format("record at byte {} does not decompress: {}", s.pos, s.decode_err));
        if (s.decoded != s.raw)
          return Corrupt(fmt::format("record at byte {} decompressed to {} bytes, want {}", s.pos,
                                     s.decoded, s.raw));
        decompressed_ += static_cast<int64_t>(s.decoded);
        if (decompressed_ > kMaxRatio * s.End() + kRatioAllowance)
          return Corrupt(
              fmt::format("compressed more than {}:1 (record at byte {})", kMaxRatio, s.pos));
        if (writer_) contents = {s.out.get(), s.decoded};  // kept only for a writer
        break;
      case kRaw:
        if (s.stored != s.raw)
          return Corrupt(fmt::format("raw record length mismatch at byte {}", s.pos));
        contents = s.Payload();
        break;
      case kZero:
        if (s.stored != 0)
          return Corrupt(fmt::format("zero record with payload at byte {}", s.pos));
        if (writer_ && zeros_.empty()) zeros_.resize(kMaxRawLength);
        contents = std::span<const uint8_t>(zeros_).first(writer_ ? s.raw : 0);
        break;
      case kManifest: return ManifestRecord(s);
      default: return Corrupt(fmt::format("unknown record type {} at byte {}", s.type, s.pos));
    }
    if (s.type != kZero && s.actual_crc != s.crc)
      return Corrupt(
          fmt::format("CRC mismatch for disk offset {} (record at byte {})", s.offset, s.pos));
    if (writer_) p.Write(contents);
    Report(s.End(), size_);
    return {};
  }

  Error ManifestRecord(const Slot& s) {
    if (result_.FormatVersion < 2 || s.stored != s.raw || s.offset != 0 || s.actual_crc != s.crc)
      return Corrupt(fmt::format("bad manifest record at byte {}", s.pos));
    if (s.stored % kPieceSize != 0)
      return Corrupt("manifest length is not a whole number of entries");
    const auto payload = s.Payload();
    for (size_t at = 0; at < payload.size(); at += kPieceSize) {
      const auto e = payload.subspan(at, kPieceSize);
      Piece p;
      p.Off = LoadLE<int64_t>(e, 0);
      p.Len = LoadLE<uint32_t>(e, 8);
      p.Zero = e[12] == 1;
      std::copy_n(e.begin() + 16, p.Hash.size(), p.Hash.begin());
      // Compared as differences, so that no offset near the limits overflows.
      if (p.Off < piece_end_ || p.Len < 1 || p.Len > kPieceBlock ||
          p.Off % kPieceBlock > kPieceBlock - p.Len)
        return Corrupt(fmt::format("bad manifest entry at disk offset {}", p.Off));
      piece_end_ = p.Off + p.Len;
      if (keep_manifest_) result_.Manifest.push_back(p);
    }
    return {};
  }

  Error End(Pipeline& p, crypto::Sha256& sha, const Slot& s) {
    if (s.actual_crc != s.crc) return Corrupt("end record checksum mismatch");
    const auto payload = s.Payload();
    auto trailer = json::Parse<Trailer>(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!trailer) return Corrupt(fmt::format("bad trailer: {}", trailer.error()));
    result_.Trailer = *trailer;
    p.WaitHashed(s);
    result_.SHA256 = sha.Sum();
    if (!s.have_checksum) return Corrupt("missing file checksum");
    if (s.checksum != result_.SHA256) return Corrupt("file SHA-256 mismatch");
    if (s.extra || (size_ >= 0 && size_ != s.count_after))
      return Corrupt("unexpected bytes after end of image");
    result_.FileSize = s.count_after;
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
  VerifyResult& result_;
  int64_t decompressed_ = 0;
  int64_t piece_end_ = 0;
  int64_t reported_ = 0;
  bool cancelled_ = false;
  std::vector<uint8_t> zeros_;  // read by the writer thread too
};

}  // namespace

Result<VerifyResult> VerifyStreamTo(const Context& ctx, io::Reader& source, int64_t size,
                                    const OpenWriter& open, const Progress& progress) {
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
  if (open) {
    auto w = open(result.Metadata);
    if (!w) return w.error();
    writer = *w;
  }
  Checker checker(ctx, size, writer, static_cast<bool>(open), progress, result);
  // Made after the checker, so that its threads end before the checker's
  // zeros, which the writer thread reads, go.
  Pipeline pipeline(in, sha, writer);
  if (Error e = checker.Run(pipeline, sha)) return e;
  return result;
}

Result<VerifyResult> VerifyStream(const Context& ctx, io::Reader& source, int64_t size,
                                  io::WriterAt* writer, const Progress& progress) {
  OpenWriter open;
  if (writer) open = [writer](std::string_view) -> Result<io::WriterAt*> { return writer; };
  return VerifyStreamTo(ctx, source, size, open, progress);
}

Result<VerifyResult> Verify(const Context& ctx, std::string_view path, io::WriterAt* writer,
                            const Progress& progress) {
  auto f = winsys::File::Open(path);
  if (!f) return f.error();
  auto size = winsys::FileSize(path);
  if (!size) return size.error();
  return VerifyStream(ctx, *f, static_cast<int64_t>(*size), writer, progress);
}

}  // namespace bm::mrby
