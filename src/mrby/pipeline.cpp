#include "mrby/pipeline.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/endian.h"
#include "mrby/decoder.h"

namespace bm::mrby {

namespace {

// Decompression and CRC-32C of one record: the parts that need no order.
// The contents are kept in the record for the writer, or else decompressed
// into the worker's scratch buffer and dropped.
void Work(Decoder& decoder, RecordInFlight& r, std::unique_ptr<uint8_t[]>* scratch) {
  switch (r.type) {
    case kCompressed: {
      // With a writer the reader gave the record a buffer; else the worker's
      // own is made on first use.
      auto& out = scratch ? *scratch : r.out;
      if (!out) out = std::make_unique_for_overwrite<uint8_t[]>(kMaxRawLength);
      auto n = decoder.Decode(r.Payload(), {out.get(), kMaxRawLength});
      if (!n) {
        r.decode_err = n.error();
        return;
      }
      r.decoded = *n;
      if (r.decoded == r.raw) r.actual_crc = crypto::Crc32c({out.get(), r.decoded});
      return;
    }
    case kRaw:
    case kManifest:
    case kEnd: r.actual_crc = crypto::Crc32c(r.Payload()); return;
    default: return;
  }
}

}  // namespace

// Three of the largest records fit in the ring whatever its state, so the
// reader can always take the next one beside the record the checker holds.
constexpr size_t kRing = 20 << 20;
static_assert(kRing >= 3 * (kRecordHeaderSize + kMaxStoredLength));

// With a writer, a compressed record holds its decompressed contents until
// they are written. Those buffers, 4 MiB each, are few (one for each worker
// and four more) and taken by the reader in file order, so that the records
// holding them are always older ones, which the writer frees in turn; the
// records themselves are many, so that raw and zero records, which hold only
// ring bytes, let the hasher and the reader run ahead while the writer
// catches up, and the writer finds records checked when the hashing slows
// down. Without a writer, the workers decompress into their own buffers.
// Memory stays below 64 MiB either way: the ring, the read buffer (of which
// only 128 KiB is used) and the decompression buffers.
Pipeline::Pipeline(Source& in, crypto::Sha256& sha, io::WriterAt* writer)
    : in_(in),
      sha_(sha),
      writer_(writer),
      ring_(std::make_unique_for_overwrite<uint8_t[]>(kRing)),
      ring_size_(kRing) {
  const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  const unsigned workers = std::clamp(hw - 1, 1u, 4u);
  records_.resize(32);
  outs_left_ = workers + 4;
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

Pipeline::~Pipeline() { Stop(); }

const RecordInFlight& Pipeline::Next() {
  std::unique_lock lock(mu_);
  if (current_) {
    current_->consumed = true;
    cv_.notify_all();
  }
  RecordInFlight& r = records_[next_ % records_.size()];
  cv_.wait(lock, [&] { return r.filled && r.seq == next_ && r.worked; });
  next_++;
  current_ = &r;
  return r;
}

void Pipeline::WaitHashed(const RecordInFlight& r) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return r.hashed; });
}

void Pipeline::Write(std::span<const uint8_t> contents) {
  {
    std::lock_guard lock(mu_);
    current_->contents = contents;
    current_->written = false;
    writes_.push_back(current_);
  }
  cv_.notify_all();
}

bool Pipeline::WriteFailed() {
  std::lock_guard lock(mu_);
  return static_cast<bool>(write_err_);
}

Error Pipeline::WaitWritten() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return writes_.empty(); });
  return write_err_;
}

void Pipeline::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

// The reader: cuts the file into records until the end record or a fault.
void Pipeline::ReadLoop() {
  for (uint64_t seq = 0;; seq++) {
    RecordInFlight& r = records_[seq % records_.size()];
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || r.Free(); });
      if (stop_) return;
      Release();
    }
    const bool more = ReadRecord(r);
    {
      std::lock_guard lock(mu_);
      read_ = seq + 1;
      r.seq = seq;
      r.filled = true;
      r.worked = r.hashed = r.consumed = false;
      r.written = true;
      if (r.read_err) {
        r.worked = r.hashed = true;
      } else {
        work_.push_back(&r);
      }
    }
    cv_.notify_all();
    if (!more) return;
  }
}

bool Pipeline::ReadRecord(RecordInFlight& r) {
  r.pos = in_.Count();
  r.read_err = r.decode_err = Error{};
  r.have_checksum = r.extra = false;
  r.data = nullptr;
  r.len = 0;
  if (Error e = in_.ReadFull(r.head)) {
    r.read_err = Corrupt(fmt::format("truncated at byte {} (no end record): {}", in_.Count(), e));
    return false;
  }
  const std::span<const uint8_t> head = r.head;
  r.type = head[0];
  r.raw = le::Load<uint32_t>(head, 4);
  r.offset = le::Load<int64_t>(head, 8);
  r.stored = le::Load<uint32_t>(head, 16);
  r.crc = le::Load<uint32_t>(head, 20);
  const uint32_t max_stored = r.type == kEnd ? kMaxEndLength : kMaxStoredLength;
  if (r.raw > kMaxRawLength || r.stored > max_stored || r.offset < 0) {
    r.read_err = Corrupt(fmt::format("bad record header at byte {}", r.pos));
    return false;
  }
  uint8_t* bytes = Take(r, kRecordHeaderSize + r.stored);
  if (!bytes) return false;  // stopped: no one waits for this record
  if (writer_ && r.type == kCompressed && !TakeOut(r)) return false;
  std::memcpy(bytes, r.head.data(), kRecordHeaderSize);
  if (Error e = in_.ReadFull({bytes + kRecordHeaderSize, r.stored})) {
    r.read_err = Corrupt(fmt::format("truncated record at byte {}: {}", r.pos, e));
    return false;
  }
  r.data = bytes;
  r.len = kRecordHeaderSize + r.stored;
  if (r.type != kEnd) return true;
  // The checksum is read outside the digest; one byte more must not come.
  r.have_checksum = !in_.ReadFull(r.checksum);
  r.count_after = in_.Count();
  if (r.have_checksum) {
    uint8_t one = 0;
    r.extra = !in_.ReadFull({&one, 1});
  }
  return false;
}

// Records are taken and let go in file order, so the bytes in use are one
// stretch of the ring ending at head_; a record that would run past the end
// starts again at the beginning, holding the skipped end as well.
uint8_t* Pipeline::Take(RecordInFlight& r, size_t n) {
  std::unique_lock lock(mu_);
  size_t start = 0, cost = 0;
  cv_.wait(lock, [&] {
    if (stop_) return true;
    Release();
    if (used_ == 0) head_ = 0;
    start = head_ + n <= ring_size_ ? head_ : 0;
    cost = n + (start == head_ ? 0 : ring_size_ - head_);
    return used_ + cost <= ring_size_;
  });
  if (stop_) return nullptr;
  head_ = start + n;
  used_ += cost;
  r.charge = cost;
  return ring_.get() + start;
}

bool Pipeline::TakeOut(RecordInFlight& r) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    if (stop_) return true;
    Release();
    return !spare_outs_.empty() || outs_left_ > 0;
  });
  if (stop_) return false;
  if (spare_outs_.empty()) {
    outs_left_--;
    r.out = std::make_unique_for_overwrite<uint8_t[]>(kMaxRawLength);
  } else {
    r.out = std::move(spare_outs_.back());
    spare_outs_.pop_back();
  }
  return true;
}

void Pipeline::Release() {
  for (; released_ < read_; released_++) {
    RecordInFlight& r = records_[released_ % records_.size()];
    if (!r.Free()) return;
    used_ -= r.charge;
    r.charge = 0;
    if (r.out) spare_outs_.push_back(std::move(r.out));
  }
}

// The hasher: every record's bytes in file order.
void Pipeline::HashLoop() {
  for (uint64_t seq = 0;; seq++) {
    RecordInFlight& r = records_[seq % records_.size()];
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || (r.filled && r.seq == seq && !r.hashed); });
      if (stop_) return;
      if (r.read_err) return;
    }
    sha_.Update(r.Bytes());
    const bool last = r.type == kEnd;
    {
      std::lock_guard lock(mu_);
      r.hashed = true;
    }
    cv_.notify_all();
    if (last) return;
  }
}

void Pipeline::WorkLoop() {
  Decoder decoder;
  std::unique_ptr<uint8_t[]> scratch;
  for (;;) {
    RecordInFlight* r = nullptr;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !work_.empty(); });
      if (stop_) return;
      r = work_.front();
      work_.pop_front();
    }
    Work(decoder, *r, writer_ ? nullptr : &scratch);
    {
      std::lock_guard lock(mu_);
      r->worked = true;
    }
    cv_.notify_all();
  }
}

// The only caller of the writer, in file order. A record stays at the front
// of writes_ while it is written, so that an empty queue means all done;
// after a failure the rest are let go unwritten.
void Pipeline::WriteLoop() {
  for (;;) {
    RecordInFlight* r = nullptr;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !writes_.empty(); });
      if (stop_) return;
      r = writes_.front();
      if (write_err_) {
        writes_.pop_front();
        r->written = true;
        cv_.notify_all();
        continue;
      }
    }
    Error e = r->type == kZero ? writer_->WriteZeros(r->contents, r->offset)
                               : writer_->WriteAt(r->contents, r->offset);
    {
      std::lock_guard lock(mu_);
      if (e) write_err_ = Wrapf(e, "writing disk offset {}: {}", r->offset, e);
      writes_.pop_front();
      r->written = true;
    }
    cv_.notify_all();
  }
}

}  // namespace bm::mrby
