// The capture plan and the streaming of its image. Chunks are read and
// encoded by a pool of workers and written in disk order by a thread of its
// own, so memory is fixed: the pool's buffers and contexts and the manifest
// entries of one record.

#include "mrby/capture.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "mrby/format.h"

namespace bm::mrby {

namespace {

// The workers' buffers of 4 MiB: a chunk being encoded takes two, one that
// waits to be written one, so this bounds the window by bytes, and with it
// the capture's memory whatever the disk's size.
constexpr size_t kBuffers = 20;
// Each worker needs two buffers; more would only wait for them.
constexpr size_t kMostWorkers = kBuffers / 2;

void AddRun(Plan& plan, Run run) {
  if (run.Length <= 0) return;
  if (!plan.empty()) {
    Run& last = plan.back();
    const bool touches = last.Offset + last.Length == run.Offset && last.Source == run.Source;
    if (touches &&
        (run.Source == kZeroSource || last.SourceOffset + last.Length == run.SourceOffset)) {
      last.Length += run.Length;
      return;
    }
  }
  plan.push_back(run);
}

// Manifest entries of a run of zeros, without reading or hashing any.
Manifest ZeroPieces(int64_t offset, int64_t length) {
  Manifest out;
  const int64_t end = offset + length;
  while (offset < end) {
    const int64_t len = std::min<int64_t>(end - offset, kPieceBlock - offset % kPieceBlock);
    out.push_back(ZeroPiece(offset, static_cast<uint32_t>(len)));
    offset += len;
  }
  return out;
}

// Room for one chunk's contents or its compressed record. Not zeroed when
// made: every use writes what it later reads. Aligned as uncached devices
// want their buffers (to their physical sectors, which 4 KiB covers), so
// that a source may read straight into it.
constexpr std::align_val_t kBufferAlign{4096};
struct AlignedFree {
  void operator()(uint8_t* p) const { ::operator delete[](p, kBufferAlign); }
};
using Buffer = std::unique_ptr<uint8_t[], AlignedFree>;
Buffer NewBuffer() {
  return Buffer(static_cast<uint8_t*>(::operator new[](kMaxRawLength, kBufferAlign)));
}

// One chunk's record, ready to be written.
struct Encoded {
  Error Err;  // the chunk could not be encoded; nothing else is set
  RecordHeader Header;
  Buffer Payload;  // its first Header.StoredLength bytes; empty for zeros
  Manifest Pieces;
  int64_t Read = 0;  // bytes read from a source for it
};

// A fixed pool of workers that read and encode the plan's chunks (its runs
// cut at every 4 MiB boundary of the disk) and hand out their records in
// disk order. Memory is fixed: the buffers are made once and come back
// through Recycle, and each worker keeps its own zstd context. A chunk that
// is read takes two buffers, its contents and room for its compressed
// record, and keeps one of them until it is written; chunks are claimed in
// disk order, so the oldest always has its buffers and the window moves.
// Dropping the pool stops the workers and joins them.
class Encoders {
 public:
  Encoders(const Context& ctx, const Plan& plan, std::span<io::ReaderAt* const> sources, int level,
           size_t workers, size_t buffers)
      : ctx_(ctx), plan_(plan), sources_(sources), level_(level) {
    for (size_t i = 0; i < buffers; i++) free_.push_back(NewBuffer());
    for (size_t i = 0; i < workers; i++) threads_.emplace_back([this] { Work(); });
  }
  // Stops every worker before joining any, so none claims more meanwhile.
  // The flag is set under the lock that the workers wait with, so that none
  // can miss it between its check and its wait.
  ~Encoders() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  Encoders(const Encoders&) = delete;
  Encoders& operator=(const Encoders&) = delete;

  // The next chunk's record in disk order, or nothing after the last.
  std::optional<Encoded> Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_.contains(written_) || (ended_ && claimed_ == written_); });
    auto it = done_.find(written_);
    if (it == done_.end()) return std::nullopt;
    Encoded e = std::move(it->second);
    done_.erase(it);
    written_++;
    cv_.notify_all();  // the window moved
    return e;
  }

  // Gives back the buffer of a record that was written.
  void Recycle(Buffer b) {
    if (!b) return;
    {
      std::lock_guard lock(mu_);
      free_.push_back(std::move(b));
    }
    cv_.notify_all();
  }

 private:
  // The chunk after the last one claimed, or nothing after the last.
  std::optional<Run> Peek() const {
    if (run_ == plan_.size()) return std::nullopt;
    const Run& r = plan_[run_];
    const int64_t off = r.Offset + at_;
    const int64_t boundary = (off / kMaxRawLength + 1) * kMaxRawLength;
    const int64_t len = std::min(r.Offset + r.Length, boundary) - off;
    return Run{off, len, r.Source, r.SourceOffset + at_};
  }
  void Advance(int64_t len) {
    at_ += len;
    if (at_ == plan_[run_].Length) {
      run_++;
      at_ = 0;
    }
  }

  void Work() {
    Compressor z(level_);
    std::unique_lock lock(mu_);
    while (true) {
      std::optional<Run> chunk;
      size_t need = 0;
      // Zero runs need no buffers, but even they wait for the window, so
      // that a large free area does not pile up records.
      cv_.wait(lock, [&] {
        if (stopping_) return true;
        chunk = Peek();
        need = chunk && chunk->Source != kZeroSource ? 2 : 0;
        return !chunk || (claimed_ - written_ < kWindow && free_.size() >= need);
      });
      if (stopping_) return;
      if (!chunk) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      Advance(chunk->Length);
      const uint64_t seq = claimed_++;
      std::array<Buffer, 2> bufs;
      for (size_t i = 0; i < need; i++) {
        bufs[i] = std::move(free_.back());
        free_.pop_back();
      }
      lock.unlock();
      Encoded e = Encode(z, *chunk, bufs);
      lock.lock();
      for (Buffer& b : bufs)
        if (b) free_.push_back(std::move(b));
      done_.emplace(seq, std::move(e));
      cv_.notify_all();
    }
  }

  // The record of chunk, its contents read into bufs[0] and compressed into
  // bufs[1]; the buffer it keeps is taken out of bufs.
  Encoded Encode(Compressor& z, const Run& chunk, std::array<Buffer, 2>& bufs) {
    Encoded out;
    if (Error e = ctx_.Err()) {
      out.Err = e;
      return out;
    }
    if (chunk.Source == kZeroSource) {
      auto h = ZeroRecord(chunk.Offset, static_cast<uint32_t>(chunk.Length));
      if (!h) {
        out.Err = h.error();
        return out;
      }
      out.Header = h->Header;
      out.Pieces = ZeroPieces(chunk.Offset, chunk.Length);
      return out;
    }
    const auto data = std::span(bufs[0].get(), static_cast<size_t>(chunk.Length));
    if (Error e = sources_[chunk.Source]->ReadAt(data, chunk.SourceOffset)) {
      out.Err = Wrapf(e, "reading disk offset {}: {}", chunk.Offset, e);
      return out;
    }
    Scanned scanned = Scan(chunk.Offset, data);
    auto h = EncodeData(z, chunk.Offset, data, std::span(bufs[1].get(), kMaxRawLength), scanned);
    if (!h) {
      out.Err = h.error();
      return out;
    }
    out.Header = *h;
    if (h->Type == kRaw) out.Payload = std::move(bufs[0]);
    if (h->Type == kCompressed) out.Payload = std::move(bufs[1]);
    out.Pieces = std::move(scanned.Pieces);
    out.Read = chunk.Length;
    return out;
  }

  // Records claimed but not yet written, at most.
  static constexpr uint64_t kWindow = 64;

  const Context& ctx_;
  const Plan& plan_;
  std::span<io::ReaderAt* const> sources_;
  const int level_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;             // the pool is being dropped
  size_t run_ = 0;                    // where the next chunk to claim lies: its run,
  int64_t at_ = 0;                    // and its offset in the run
  uint64_t claimed_ = 0;              // chunks claimed by a worker, in disk order
  uint64_t written_ = 0;              // chunks handed out by Next
  bool ended_ = false;                // the last chunk is claimed
  std::map<uint64_t, Encoded> done_;  // encoded chunks by their number
  std::vector<Buffer> free_;
  // Last, so that the workers are stopped and joined before the rest goes.
  std::vector<std::jthread> threads_;
};

// Hands the image's bytes to the sink on a thread of its own, so that
// writing one record overlaps hashing the next. Bytes given with Put are
// copied, joining those given before while the thread has not taken them; a
// pool buffer given with Hand is written from where it is, after the bytes
// before it, and goes back through recycle once written. A record's header
// and payload thus make one hand-off. At most kQueued hand-offs wait, so
// memory stays fixed. The sink's first error ends the writing, and every
// call after it returns that error. Dropping the writer lets what waits go,
// waits for the write under way and joins the thread.
class Writer {
 public:
  Writer(const Sink& sink, std::function<void(Buffer)> recycle)
      : sink_(sink), recycle_(std::move(recycle)), thread_([this] { Loop(); }) {}
  ~Writer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_one();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Error Put(std::span<const uint8_t> b) {
    std::unique_lock lock(mu_);
    if (!err_.ok()) return err_;
    if (queue_.empty() || queue_.back().Owned || queue_.back().Copy.size() >= kJoined) {
      if (Error e = Room(lock)) return e;
      queue_.emplace_back();
      work_.notify_one();
    }
    std::vector<uint8_t>& copy = queue_.back().Copy;
    copy.insert(copy.end(), b.begin(), b.end());
    return {};
  }
  Error Hand(Buffer b, size_t n) {
    std::unique_lock lock(mu_);
    Error e = err_;
    if (e.ok() && (queue_.empty() || queue_.back().Owned)) {
      e = Room(lock);
      if (e.ok()) queue_.emplace_back();
    }
    if (!e.ok()) {
      lock.unlock();
      recycle_(std::move(b));
      return e;
    }
    queue_.back().Owned = std::move(b);
    queue_.back().Length = n;
    work_.notify_one();
    return {};
  }
  // Waits until everything given is written: the sink's first error, if any.
  Error Close() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return (queue_.empty() && !busy_) || !err_.ok(); });
    return err_;
  }

 private:
  struct Item {
    std::vector<uint8_t> Copy;  // written first
    Buffer Owned;               // then its first Length bytes
    size_t Length = 0;
  };

  // Waits for room for one more hand-off: the sink's error, if it failed.
  Error Room(std::unique_lock<std::mutex>& lock) {
    room_.wait(lock, [this] { return queue_.size() < kQueued || !err_.ok(); });
    return err_;
  }

  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      Error e = item.Copy.empty() ? Error{} : sink_(item.Copy);
      if (e.ok() && item.Owned) e = sink_({item.Owned.get(), item.Length});
      if (item.Owned) recycle_(std::move(item.Owned));
      lock.lock();
      busy_ = false;
      if (!e.ok()) {
        err_ = e;
        // Nothing more is written: the buffers waiting go back at once.
        for (Item& left : queue_)
          if (left.Owned) recycle_(std::move(left.Owned));
        queue_.clear();
      }
      room_.notify_one();
    }
  }

  static constexpr size_t kQueued = 4;
  static constexpr size_t kJoined = 1 << 20;  // copied bytes of one hand-off, about

  const Sink& sink_;
  std::function<void(Buffer)> recycle_;
  std::mutex mu_;
  std::condition_variable work_;  // the thread waits for a hand-off
  std::condition_variable room_;  // the caller waits for room, or for the end
  std::deque<Item> queue_;
  bool busy_ = false;  // a hand-off is being written
  bool stopping_ = false;
  Error err_;
  std::jthread thread_;  // last: started once the rest is in place, joined first
};

}  // namespace

std::vector<Extent> BitmapExtents(std::span<const uint8_t> bitmap, int64_t first_cluster,
                                  int64_t clusters, int64_t cluster_size) {
  std::vector<Extent> out;
  clusters = std::min<int64_t>(clusters, static_cast<int64_t>(bitmap.size()) * 8);
  int64_t i = 0;
  while (i < clusters) {
    const uint8_t byte = bitmap[static_cast<size_t>(i / 8)];
    // Whole bytes of free or used clusters go at once.
    if (i % 8 == 0 && (byte == 0 || byte == 0xFF) && i + 8 <= clusters) {
      if (byte == 0xFF) AddExtent(out, {(first_cluster + i) * cluster_size, 8 * cluster_size});
      i += 8;
      continue;
    }
    if (byte >> (i % 8) & 1) AddExtent(out, {(first_cluster + i) * cluster_size, cluster_size});
    i++;
  }
  return out;
}

void AddExtent(std::vector<Extent>& list, Extent extent) {
  if (extent.Length <= 0) return;
  if (!list.empty() && list.back().Offset + list.back().Length == extent.Offset) {
    list.back().Length += extent.Length;
    return;
  }
  list.push_back(extent);
}

Result<Plan> MakePlan(int64_t disk_size, int disk_source, std::vector<PlannedArea> areas) {
  if (disk_size < 0) return Errorf("a disk of {} bytes cannot be captured", disk_size);
  std::ranges::sort(areas, {}, &PlannedArea::DiskOffset);
  Plan plan;
  int64_t at = 0;
  for (PlannedArea& a : areas) {
    if (a.DiskOffset < at || a.Length < 0 || a.Length > disk_size - a.DiskOffset)
      return Errorf("the area at disk offset {} ({} bytes) overlaps another or leaves the disk",
                    a.DiskOffset, a.Length);
    AddRun(plan, {at, a.DiskOffset - at, disk_source, at});
    std::ranges::sort(a.Used, {}, &Extent::Offset);
    int64_t pos = 0;  // within the area
    for (const Extent& e : a.Used) {
      const int64_t begin = std::clamp<int64_t>(e.Offset, pos, a.Length);
      const int64_t end = std::clamp<int64_t>(e.Offset + e.Length, begin, a.Length);
      if (end <= begin) continue;
      AddRun(plan, {a.DiskOffset + pos, begin - pos, kZeroSource, 0});
      AddRun(plan, {a.DiskOffset + begin, end - begin, a.Source, a.SourceOffset + begin});
      pos = end;
    }
    AddRun(plan, {a.DiskOffset + pos, a.Length - pos, kZeroSource, 0});
    at = a.DiskOffset + a.Length;
  }
  AddRun(plan, {at, disk_size - at, disk_source, at});
  return plan;
}

int64_t PlannedReads(const Plan& plan) {
  int64_t n = 0;
  for (const Run& r : plan)
    if (r.Source != kZeroSource) n += r.Length;
  return n;
}

Result<CaptureResult> WriteCapture(const Context& ctx, const Plan& plan,
                                   std::span<io::ReaderAt* const> sources,
                                   std::string_view metadata, const Sink& sink,
                                   const CaptureOptions& options, const Progress& progress) {
  for (const Run& r : plan)
    if (r.Source != kZeroSource &&
        (r.Source < 0 || static_cast<size_t>(r.Source) >= sources.size() || !sources[r.Source]))
      return Errorf("the plan reads source {}, which is not there", r.Source);
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = std::min<size_t>(options.Threads > 0 ? options.Threads : hw, kMostWorkers);
  Encoders encoders(ctx, plan, sources, options.Level, workers, kBuffers);
  Writer out(sink, [&encoders](Buffer b) { encoders.Recycle(std::move(b)); });
  int64_t size = 0;
  // The payload of the record being written: handed to the writer, not copied.
  Buffer handing;
  ImageWriter w(
      [&](std::span<const uint8_t> b) {
        size += static_cast<int64_t>(b.size());
        if (handing && b.data() == handing.get()) return out.Hand(std::move(handing), b.size());
        return out.Put(b);
      },
      options.Level);
  if (Error e = w.Begin(2, metadata)) return e;

  const int64_t total = PlannedReads(plan);
  int64_t done = 0;
  Manifest pieces;
  auto flush = [&]() -> Error {
    if (pieces.empty()) return {};
    Error e = w.Manifest(pieces);
    pieces.clear();
    return e;
  };
  while (std::optional<Encoded> r = encoders.Next()) {
    if (Error e = ctx.Err()) return e;
    if (!r->Err.ok()) return r->Err;
    handing = std::move(r->Payload);
    Error written = w.Write(r->Header, std::span(handing.get(), r->Header.StoredLength));
    if (handing) encoders.Recycle(std::move(handing));
    if (written) return written;
    // A chunk adds up to five pieces: the record is written before it would
    // hold more than it may.
    if (pieces.size() + r->Pieces.size() > kMaxRawLength / kPieceSize)
      if (Error e = flush()) return e;
    pieces.insert(pieces.end(), r->Pieces.begin(), r->Pieces.end());
    if (r->Read > 0) {
      done += r->Read;
      if (progress) progress(done, total);
    }
  }
  if (Error e = flush()) return e;
  if (Error e = w.Finish(options.FinishedUTC)) return e;
  if (Error e = out.Close()) return e;
  return CaptureResult{size, w.FileChecksum(), w.Trailer()};
}

}  // namespace bm::mrby
