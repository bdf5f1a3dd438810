// The capture plan and the streaming of its image. Chunks are read and
// encoded by a few workers and written in disk order, so memory is bounded by
// the chunks in flight and the manifest entries of one record.

#include "mrby/capture.h"

#include <algorithm>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include "mrby/format.h"

namespace bm::mrby {

namespace {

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

// Manifest entries of a run of zeros, without hashing a buffer of zeros for
// every whole block.
Manifest ZeroPieces(int64_t offset, int64_t length) {
  static const std::array<uint8_t, kPieceBlock> kZeros{};
  static const Piece kWhole = Pieces(0, kZeros).front();
  Manifest out;
  const int64_t end = offset + length;
  while (offset < end) {
    const int64_t len = std::min<int64_t>(end - offset, kPieceBlock - offset % kPieceBlock);
    Piece p;
    if (len == kPieceBlock) {
      p = kWhole;
      p.Off = offset;
    } else {
      p = Pieces(offset, std::span(kZeros).first(static_cast<size_t>(len))).front();
    }
    out.push_back(p);
    offset += len;
  }
  return out;
}

struct Encoded {
  Record Rec;
  Manifest Pieces;
  int64_t Read = 0;  // bytes read from a source for it
};

Result<Encoded> EncodeZeros(int64_t offset, int64_t length) {
  auto r = ZeroRecord(offset, static_cast<uint32_t>(length));
  if (!r) return r.error();
  return Encoded{std::move(*r), ZeroPieces(offset, length), 0};
}

Result<Encoded> EncodeRead(io::ReaderAt& source, int64_t source_offset, int64_t offset,
                           int64_t length, int level) {
  std::vector<uint8_t> data(static_cast<size_t>(length));
  if (Error e = source.ReadAt(data, source_offset))
    return Wrapf(e, "reading disk offset {}: {}", offset, e);
  auto r = DataRecord(offset, data, level);
  if (!r) return r.error();
  // The compressor's room for the worst case is not kept while the record waits.
  r->Payload.shrink_to_fit();
  return Encoded{std::move(*r), Pieces(offset, data), length};
}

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
  int64_t size = 0;
  ImageWriter w(
      [&sink, &size](std::span<const uint8_t> b) {
        size += static_cast<int64_t>(b.size());
        return sink(b);
      },
      options.Level);
  if (Error e = w.Begin(2, metadata)) return e;

  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const size_t workers = options.Threads > 0 ? options.Threads : std::min(hw, 6u);
  // Each chunk in flight holds at most its 4 MiB and its record.
  const size_t most_in_flight = std::min<size_t>(workers + 2, 8);
  const int64_t total = PlannedReads(plan);
  int64_t done = 0;
  Manifest pieces;
  auto flush = [&]() -> Error {
    if (pieces.empty()) return {};
    Error e = w.Manifest(pieces);
    pieces.clear();
    return e;
  };
  // Futures of async tasks wait for them when dropped, so every way out joins.
  std::deque<std::future<Result<Encoded>>> inflight;
  auto drain_one = [&]() -> Error {
    auto r = inflight.front().get();
    inflight.pop_front();
    if (!r) return r.error();
    if (Error e = w.Write(r->Rec)) return e;
    // A chunk adds up to five pieces: the record is written before it would
    // hold more than it may.
    if (pieces.size() + r->Pieces.size() > kMaxRawLength / kPieceSize)
      if (Error e = flush()) return e;
    pieces.insert(pieces.end(), r->Pieces.begin(), r->Pieces.end());
    if (r->Read > 0) {
      done += r->Read;
      if (progress) progress(done, total);
    }
    return {};
  };
  for (const Run& run : plan) {
    for (int64_t off = run.Offset; off < run.Offset + run.Length;) {
      if (Error e = ctx.Err()) return e;
      const int64_t boundary = (off / kMaxRawLength + 1) * kMaxRawLength;
      const int64_t len = std::min(run.Offset + run.Length, boundary) - off;
      if (inflight.size() >= most_in_flight)
        if (Error e = drain_one()) return e;
      if (run.Source == kZeroSource) {
        inflight.push_back(std::async(std::launch::deferred, EncodeZeros, off, len));
      } else {
        io::ReaderAt* src = sources[run.Source];
        const int64_t src_off = run.SourceOffset + (off - run.Offset);
        inflight.push_back(std::async(std::launch::async, [src, src_off, off, len, &options] {
          return EncodeRead(*src, src_off, off, len, options.Level);
        }));
      }
      off += len;
    }
  }
  while (!inflight.empty())
    if (Error e = drain_one()) return e;
  if (Error e = flush()) return e;
  if (Error e = w.Finish(options.FinishedUTC)) return e;
  return CaptureResult{size, w.FileChecksum(), w.Trailer()};
}

}  // namespace bm::mrby
