#pragma once
// Capturing a disk whose bytes come from more than one place: a plan says
// which byte ranges of the disk are read from which source (the raw disk, a
// snapshot of one of its volumes) and which are known to be free and stored
// as zero records, and WriteCapture streams the image of such a plan with
// fixed memory, whatever the disk's size.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "base/time.h"
#include "mrby/mrby.h"
#include "mrby/writer.h"

namespace bm::mrby {

// A byte range.
struct Extent {
  int64_t Offset = 0;
  int64_t Length = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// The source index of runs that are stored as zeros without being read.
inline constexpr int kZeroSource = -1;

// Bytes [Offset, Offset + Length) of the disk, read from source Source at
// SourceOffset (not read at all for kZeroSource).
struct Run {
  int64_t Offset = 0;
  int64_t Length = 0;
  int Source = kZeroSource;
  int64_t SourceOffset = 0;
  friend bool operator==(const Run&, const Run&) = default;
};

// Runs in disk order that cover the disk from 0 to its size without gaps.
using Plan = std::vector<Run>;

// The clusters that a volume bitmap marks used (bit i of the bitmap, lowest
// bit of each byte first, is cluster first_cluster + i), as byte extents of
// the volume. Only the first `clusters` bits count; the bitmap may be a
// window of a larger one.
std::vector<Extent> BitmapExtents(std::span<const uint8_t> bitmap, int64_t first_cluster,
                                  int64_t clusters, int64_t cluster_size);

// Appends extent to list, merging it into the last extent when they touch.
void AddExtent(std::vector<Extent>& list, Extent extent);

// A part of the disk read from its own source, of which only the used
// extents hold anything worth keeping.
struct PlannedArea {
  int64_t DiskOffset = 0;
  int64_t Length = 0;
  int Source = 0;
  int64_t SourceOffset = 0;  // where the area starts in its source
  // Offsets within the area, ascending and not overlapping; parts beyond the
  // area are cut off.
  std::vector<Extent> Used;
};

// The plan of a disk of disk_size bytes: inside each area its used extents
// from the area's source and the rest zeros, everything outside the areas
// from disk_source. Areas must lie within the disk and not overlap.
Result<Plan> MakePlan(int64_t disk_size, int disk_source, std::vector<PlannedArea> areas);

// The bytes a plan reads (its runs that are not zeros).
int64_t PlannedReads(const Plan& plan);

struct CaptureOptions {
  int Level = 3;                    // zstd level
  int Threads = 0;                  // compressing workers; 0: one per processor
  std::optional<Time> FinishedUTC;  // empty: now
};

struct CaptureResult {
  int64_t Size = 0;  // bytes of the image
  crypto::Digest SHA256{};
  mrby::Trailer Trailer;
};

// Streams the format-2 image of plan to sink: the metadata, data records in
// disk order that never cross a 4 MiB boundary of the disk, manifest records
// as their entries fill one, the end record and the checksum. sink is called
// on a thread of its own, one call at a time and in order; progress, on the
// caller's, receives (bytes read from the sources so far, PlannedReads(plan)).
Result<CaptureResult> WriteCapture(const Context& ctx, const Plan& plan,
                                   std::span<io::ReaderAt* const> sources,
                                   std::string_view metadata, const Sink& sink,
                                   const CaptureOptions& options = {},
                                   const Progress& progress = {});

}  // namespace bm::mrby
