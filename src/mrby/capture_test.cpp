#include "mrby/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "mrby/format.h"
#include "testing/image_fixtures.h"

namespace bm::mrby {
namespace {

using testimage::MemReader;
using testimage::MemWriter;
using testimage::Noise;
using testimage::Text;

constexpr int64_t kMiB = 1 << 20;

TEST(BitmapExtents, UsedClustersBecomeByteExtents) {
  struct Case {
    std::vector<uint8_t> bitmap;
    int64_t first, clusters, cluster_size;
    std::vector<Extent> want;
  };
  const Case cases[] = {
      {{0x00, 0x00}, 0, 16, 4096, {}},
      {{0xFF, 0xFF}, 0, 16, 4096, {{0, 16 * 4096}}},
      // Clusters 1 and 2, then 7 and 8 across the byte boundary.
      {{0b1000'0110, 0x01}, 0, 16, 512, {{512, 1024}, {7 * 512, 1024}}},
      // A window of a larger bitmap starts at its first cluster.
      {{0x01}, 100, 8, 4096, {{100 * 4096, 4096}}},
      // Bits beyond the volume's clusters do not count.
      {{0xFF}, 0, 5, 4096, {{0, 5 * 4096}}},
      {{0xFF, 0xFF}, 0, 12, 1, {{0, 12}}},
      // A bitmap shorter than the clusters named ends where it ends.
      {{0x80}, 0, 1000, 1, {{7, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BitmapExtents(c.bitmap, c.first, c.clusters, c.cluster_size), c.want)
        << "first " << c.first << " clusters " << c.clusters;
  }
}

TEST(MakePlan, AreasReadTheirUsedExtentsAndZeroTheRest) {
  // A volume at 10..60 read from source 1, where it begins at 1000.
  auto plan = MakePlan(100, 0, {{10, 50, 1, 1000, {{30, 100}, {5, 10}, {0, 0}}}});
  ASSERT_TRUE(plan) << plan.error().text();
  const Plan want = {
      {0, 10, 0, 0},     {10, 5, kZeroSource, 0}, {15, 10, 1, 1005}, {25, 15, kZeroSource, 0},
      {40, 20, 1, 1030}, {60, 40, 0, 60},
  };
  EXPECT_EQ(*plan, want);
  EXPECT_EQ(PlannedReads(*plan), 10 + 10 + 20 + 40);
}

TEST(MakePlan, TouchingRunsOfOneSourceMerge) {
  // A sparse file as its own area: touching data extents read as one run.
  auto plan = MakePlan(64, 0, {{0, 64, 0, 0, {{0, 8}, {8, 8}, {40, 24}}}});
  ASSERT_TRUE(plan);
  const Plan want = {{0, 16, 0, 0}, {16, 24, kZeroSource, 0}, {40, 24, 0, 40}};
  EXPECT_EQ(*plan, want);
  // No areas: the whole disk from its source; an empty disk: no runs.
  EXPECT_EQ(*MakePlan(50, 2, {}), (Plan{{0, 50, 2, 0}}));
  EXPECT_EQ(*MakePlan(0, 0, {}), Plan{});
}

TEST(MakePlan, AreasThatOverlapOrLeaveTheDiskFail) {
  EXPECT_FALSE(MakePlan(100, 0, {{0, 50, 1, 0, {}}, {40, 20, 2, 0, {}}}));
  EXPECT_FALSE(MakePlan(100, 0, {{90, 20, 1, 0, {}}}));
  EXPECT_FALSE(MakePlan(100, 0, {{-1, 20, 1, 0, {}}}));
  EXPECT_TRUE(MakePlan(100, 0, {{50, 50, 1, 0, {}}, {0, 50, 2, 0, {}}}));
}

// A source over bytes that remembers what was read and can fail at an offset.
class Source : public io::ReaderAt {
 public:
  explicit Source(std::vector<uint8_t> bytes, int64_t fail_at = -1)
      : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    std::lock_guard lock(mu_);
    const int64_t end = offset + static_cast<int64_t>(buf.size());
    if (offset < 0 || end > static_cast<int64_t>(bytes_.size()))
      return Errorf("read beyond the source at {}", offset);
    if (fail_at_ >= offset && fail_at_ < end) return Error::New("device gone");
    std::copy_n(bytes_.begin() + offset, buf.size(), buf.begin());
    reads_.push_back({offset, end - offset});
    return {};
  }
  std::vector<Extent> reads() {
    std::lock_guard lock(mu_);
    std::ranges::sort(reads_, {}, &Extent::Offset);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> bytes_;
  int64_t fail_at_;
  std::vector<Extent> reads_;
};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WriteCapture, ImageHoldsThePlannedBytesAndSkipsFreeRuns) {
  // Disk: text, then a "volume" of noise read from its own source whose
  // middle is free (its stale bytes must become zeros), then zeros and text.
  const int64_t disk_size = 11 * kMiB + 300;
  std::vector<uint8_t> disk = Concat({Text(3 * kMiB + 100), std::vector<uint8_t>(5 * kMiB),
                                      std::vector<uint8_t>(kMiB), Text(2 * kMiB + 200, 7)});
  ASSERT_EQ(static_cast<int64_t>(disk.size()), disk_size);
  const int64_t vol_at = 3 * kMiB + 100, vol_len = 5 * kMiB;
  const std::vector<uint8_t> volume = Noise(vol_len + 4096, 3);  // begins 4096 in
  const Extent used1{0, kMiB + 17}, used2{4 * kMiB, kMiB};
  auto plan = MakePlan(disk_size, 0, {{vol_at, vol_len, 1, 4096, {used1, used2}}});
  ASSERT_TRUE(plan);
  std::vector<uint8_t> want = disk;
  std::copy_n(volume.begin() + 4096, used1.Length, want.begin() + vol_at);
  std::copy_n(volume.begin() + 4096 + used2.Offset, used2.Length,
              want.begin() + vol_at + used2.Offset);

  Source disk_src(disk), vol_src(volume);
  io::ReaderAt* sources[] = {&disk_src, &vol_src};
  std::string image;
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto res =
      WriteCapture(Context::Background(), *plan, sources, R"({"kind":"full"})", CollectInto(image),
                   {.Level = 3, .Threads = 3, .FinishedUTC = std::nullopt},
                   [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->Size, static_cast<int64_t>(image.size()));

  // Only the used extents of the volume were read from it.
  std::vector<Extent> reads;
  for (const Extent& e : vol_src.reads()) AddExtent(reads, e);
  EXPECT_EQ(reads,
            (std::vector<Extent>{{4096, used1.Length}, {4096 + used2.Offset, used2.Length}}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(PlannedReads(*plan), PlannedReads(*plan)));

  MemReader r(image);
  MemWriter target;
  auto v = VerifyStreamTo(Context::Background(), r, static_cast<int64_t>(image.size()),
                          {.Open = WriteTo(&target), .KeepManifest = true});
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->SHA256, res->SHA256);
  EXPECT_EQ(v->Metadata, R"({"kind":"full"})");
  target.disk.resize(static_cast<size_t>(disk_size));
  EXPECT_EQ(std::memcmp(want.data(), target.disk.data(), want.size()), 0);
  // Free runs cost nothing: their bytes are counted as zeros, never stored.
  EXPECT_GE(v->Trailer.ZeroBytes, vol_len - used1.Length - used2.Length);
  EXPECT_EQ(v->Trailer.CapturedBytes, disk_size);
  for (const auto& w : target.writes)
    EXPECT_EQ(w.offset / kMaxRawLength, (w.offset + int64_t(w.length) - 1) / kMaxRawLength)
        << "a record crosses a 4 MiB boundary at " << w.offset;
  // The manifest covers the disk piece by piece and knows the zeros.
  int64_t at = 0;
  for (const Piece& p : v->Manifest) {
    ASSERT_EQ(p.Off, at);
    const bool zero = std::all_of(want.begin() + p.Off, want.begin() + p.Off + p.Len,
                                  [](uint8_t b) { return b == 0; });
    EXPECT_EQ(p.Zero, zero) << "piece at " << p.Off;
    at += p.Len;
  }
  EXPECT_EQ(at, disk_size);
}

TEST(WriteCapture, SourceFailureAndCancelEndTheCapture) {
  Source src(Text(9 * kMiB), 5 * kMiB);
  io::ReaderAt* sources[] = {&src};
  const Plan plan = *MakePlan(9 * kMiB, 0, {});
  std::string image;
  auto res = WriteCapture(Context::Background(), plan, sources, "{}", CollectInto(image));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "reading disk offset 4194304: device gone");

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  res = WriteCapture(ctx, plan, sources, "{}", CollectInto(image));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(Canceled));

  // A target that fills up ends it with the target's error.
  Source fine(Noise(9 * kMiB));
  io::ReaderAt* fine_sources[] = {&fine};
  int64_t room = 6 * kMiB;
  res = WriteCapture(Context::Background(), plan, fine_sources, "{}",
                     [&room](std::span<const uint8_t> b) {
                       room -= static_cast<int64_t>(b.size());
                       return room < 0 ? Error::New("no space left on the stick") : Error{};
                     });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "no space left on the stick");

  // A plan that names a source that is not given is refused.
  res = WriteCapture(Context::Background(), {{0, 10, 1, 0}}, sources, "{}", CollectInto(image));
  EXPECT_FALSE(res);
}

// A source as large as asked without holding its bytes: each 4 MiB chunk is
// text, noise or zeros in turn, every byte a function of its offset.
class MadeSource : public io::ReaderAt {
 public:
  static uint8_t At(int64_t off) {
    switch (off / kMaxRawLength % 3) {
      case 0: return static_cast<uint8_t>('a' + off / 5 % 26);
      case 1: {
        uint64_t x = static_cast<uint64_t>(off) * 0x9E3779B97F4A7C15u;
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9u;
        return static_cast<uint8_t>(x >> 56);
      }
      default: return 0;
    }
  }
  Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    for (size_t i = 0; i < buf.size(); i++) buf[i] = At(offset + static_cast<int64_t>(i));
    return {};
  }
};

TEST(WriteCapture, AnyNumberOfWorkersMakesTheSameImage) {
  // More chunks to read than the workers have buffers, and a free area of
  // more chunks than they may hold unwritten, with runs that start and end
  // off the 4 MiB boundaries.
  const int64_t disk_size = 400 * kMiB + 12345;
  const int64_t area_at = 10 * kMiB + 7, area_len = 300 * kMiB;
  auto plan = MakePlan(disk_size, 0, {{area_at, area_len, 0, area_at, {{kMiB, 3 * kMiB}}}});
  ASSERT_TRUE(plan);
  MadeSource src;
  io::ReaderAt* sources[] = {&src};
  std::string first;
  for (int threads : {1, 3, 0}) {
    SCOPED_TRACE(threads);
    std::string image;
    int64_t last = 0;
    bool in_order = true;
    auto res =
        WriteCapture(Context::Background(), *plan, sources, "{}", CollectInto(image),
                     {.Level = 1, .Threads = threads, .FinishedUTC = Time::FromUnix(1800000000)},
                     [&](int64_t done, int64_t) {
                       in_order = in_order && done > last;
                       last = done;
                     });
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(last, PlannedReads(*plan));
    if (first.empty()) {
      first = image;
      MemReader r(image);
      auto v = VerifyStreamTo(Context::Background(), r, static_cast<int64_t>(image.size()),
                              {.KeepManifest = true});
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(v->SHA256, res->SHA256);
      EXPECT_EQ(v->Trailer.CapturedBytes, disk_size);
      // Pieces in disk order whose zero flags match the planned bytes.
      int64_t at = 0;
      for (const Piece& p : v->Manifest) {
        ASSERT_EQ(p.Off, at);
        const bool planned = p.Off < area_at || p.Off >= area_at + area_len ||
                             (p.Off >= area_at + kMiB && p.Off < area_at + 4 * kMiB);
        EXPECT_EQ(p.Zero, !planned || MadeSource::At(p.Off) == 0) << "piece at " << p.Off;
        at += p.Len;
      }
      EXPECT_EQ(at, disk_size);
    } else {
      EXPECT_TRUE(image == first) << "the image differs from the one of one worker";
    }
  }
}

// Uncached devices (a disk, a snapshot's volume) take only buffers aligned
// to their physical sectors: every buffer a source is handed starts on a
// 4 KiB boundary, whichever of the pool's buffers it is.
TEST(WriteCapture, SourcesReadIntoBuffersAlignedForUncachedDevices) {
  class Addresses : public MadeSource {
   public:
    Error ReadAt(std::span<uint8_t> buf, int64_t offset) override {
      {
        std::lock_guard lock(mu);
        const auto at = reinterpret_cast<uintptr_t>(buf.data());
        reads++;
        if (at % 4096 != 0) misaligned.push_back(at % 4096);
      }
      return MadeSource::ReadAt(buf, offset);
    }
    std::mutex mu;
    int reads = 0;
    std::vector<uintptr_t> misaligned;
  };
  Addresses src;
  io::ReaderAt* sources[] = {&src};
  // More chunks than the pool has buffers, so that each buffer is used.
  const Plan plan = *MakePlan(100 * kMiB, 0, {});
  std::string image;
  auto res = WriteCapture(Context::Background(), plan, sources, "{}", CollectInto(image),
                          {.Level = 1, .Threads = 3, .FinishedUTC = std::nullopt});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(src.reads, 25);
  EXPECT_EQ(src.misaligned, std::vector<uintptr_t>{}) << "offsets past a 4 KiB boundary";
}

TEST(WriteCapture, CancelInTheMiddleEndsIt) {
  MadeSource src;
  io::ReaderAt* sources[] = {&src};
  const Plan plan = *MakePlan(200 * kMiB, 0, {});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string image;
  int64_t seen = 0;
  auto res = WriteCapture(ctx, plan, sources, "{}", CollectInto(image), {},
                          [&, &cancel = cancel](int64_t done, int64_t) {
                            seen = done;
                            cancel();
                          });
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(Canceled));
  EXPECT_LT(seen, 200 * kMiB);
}

}  // namespace
}  // namespace bm::mrby
