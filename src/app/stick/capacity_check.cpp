#include "app/stick/capacity_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/endian.h"
#include "usbstick/size_text.h"

namespace bm::app {

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kBlock = 512;      // the pattern repeats its offset in every block of this size
constexpr int64_t kAlign = 4096;     // unbuffered transfers need memory and lengths of this grain
constexpr int64_t kStretch = 65536;  // what is written at each place
constexpr int64_t kLeast = 64;       // places, at the least, spread over the stick
constexpr int kWipedOpenAttempts = 10;

// The disk as winsys opens it for exact transfers.
class ExactSectorDisk final : public SectorDisk {
 public:
  explicit ExactSectorDisk(std::unique_ptr<winsys::ExactDisk> disk) : disk_(std::move(disk)) {}
  Result<size_t> Transfer(bool write, std::span<uint8_t> buf, int64_t offset) override {
    return disk_->Transfer(write, buf, offset);
  }
  Error Flush() override { return disk_->Flush(); }

 private:
  std::unique_ptr<winsys::ExactDisk> disk_;
};

// splitmix64: filler that differs from block to block and check to check.
uint64_t mix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The block written at offset: the offset, the check's mark, filler, and two
// zero bytes where an MBR keeps its signature, so that no block ever reads
// as a partition table (nor as a GPT header, which begins with its name).
void fillBlock(std::span<uint8_t> block, int64_t offset, uint64_t mark) {
  le::Store<uint64_t>(block, 0, static_cast<uint64_t>(offset));
  le::Store<uint64_t>(block, 8, mark);
  uint64_t state = mark ^ static_cast<uint64_t>(offset);
  for (size_t at = 16; at + 8 <= static_cast<size_t>(kBlock); at += 8)
    le::Store<uint64_t>(block, at, mix(state));
  block[kBlock - 2] = 0;
  block[kBlock - 1] = 0;
}

// Whether block holds what fillBlock writes at offset.
bool holdsBlock(std::span<const uint8_t> block, int64_t offset, uint64_t mark) {
  std::array<uint8_t, kBlock> want;
  fillBlock(want, offset, mark);
  return std::ranges::equal(block, want);
}

// What the block read back from offset at says of the stick: nothing when it
// came back as written; else about how many bytes the stick keeps at most.
// That is how far it lies from the place whose block it holds whole (the two
// lie on one spot of the flash, as far apart as it is large, or a multiple of
// that), or else at itself, where what was written was lost.
std::optional<int64_t> keptAtMost(std::span<const uint8_t> block, int64_t at, uint64_t mark) {
  if (holdsBlock(block, at, mark)) return std::nullopt;
  const auto from = static_cast<int64_t>(le::Load<uint64_t>(block, 0));
  if (le::Load<uint64_t>(block, 8) == mark && from != at && from >= 0 && from % kBlock == 0 &&
      holdsBlock(block, from, mark))
    return from > at ? from - at : at - from;
  return at;
}

struct Place {
  int64_t offset;
  int64_t length;
};

// Places a power of two apart, so that a stick whose flash ends at a whole
// number of that spacing (as flash does) wraps one place onto another; then
// the last MiB.
std::vector<Place> places(int64_t size, int64_t sector) {
  const int64_t grain = std::max(sector, kAlign);
  int64_t spacing = grain;
  while (spacing * 2 <= size / kLeast) spacing *= 2;
  const int64_t length = std::min(kStretch, spacing);
  const int64_t last = std::max<int64_t>(size - kMiB, 0) / grain * grain;
  std::vector<Place> out;
  for (int64_t at = 0; at + length <= last; at += spacing) out.push_back({at, length});
  const int64_t tail = (size - last) / grain * grain;
  if (tail > 0) out.push_back({last, tail});
  return out;
}

}  // namespace

Result<std::unique_ptr<SectorDisk>> openSectorDisk(int number, winsys::DiskAccess access) {
  auto disk = winsys::ExactDisk::Open(number, access);
  if (!disk) return disk.error();
  return std::unique_ptr<SectorDisk>(std::make_unique<ExactSectorDisk>(std::move(*disk)));
}

Result<std::unique_ptr<SectorDisk>> openWipedDisk(const Context& ctx, int number, Clock& clock) {
  const winsys::DiskAccess alone{.write = true, .share_read = false, .share_write = false};
  auto disk = openSectorDisk(number, alone);
  for (int attempt = 1; !disk && attempt < kWipedOpenAttempts; attempt++) {
    if (Error e = clock.Sleep(ctx, std::chrono::seconds(1))) return e;
    disk = openSectorDisk(number, alone);
  }
  return disk;
}

Result<Capacity> checkCapacity(const Context& ctx, SectorDisk& disk, int64_t size, int64_t sector) {
  const std::vector<Place> list = places(size, sector);
  int64_t longest = 0;
  for (const Place& p : list) longest = std::max(longest, p.length);
  std::vector<uint8_t> memory(static_cast<size_t>(longest + kAlign));
  const auto address = reinterpret_cast<uintptr_t>(memory.data());
  uint8_t* aligned = memory.data() + (kAlign - address % kAlign) % kAlign;
  std::vector<uint8_t> mark_bytes(8);
  if (Error e = crypto::RandomBytes(mark_bytes)) return e;
  const uint64_t mark = le::Load<uint64_t>(std::span<const uint8_t>(mark_bytes), 0);

  Capacity c{.stretches = static_cast<int>(list.size()), .sound = true, .holds = 0};
  int64_t holds = std::numeric_limits<int64_t>::max();
  auto keepsAtMost = [&](int64_t bytes) {
    c.sound = false;
    holds = std::min(holds, bytes);
  };

  for (const Place& p : list) {
    if (Error e = ctx.Err()) return e;
    std::span<uint8_t> buf(aligned, static_cast<size_t>(p.length));
    for (int64_t b = 0; b < p.length; b += kBlock)
      fillBlock(buf.subspan(static_cast<size_t>(b), kBlock), p.offset + b, mark);
    auto moved = disk.Transfer(true, buf, p.offset);
    if (!moved) return moved.error();
    // The stick ends before the size it reports.
    if (static_cast<int64_t>(*moved) < p.length)
      keepsAtMost(p.offset + static_cast<int64_t>(*moved));
  }
  if (Error e = disk.Flush()) return e;

  for (const Place& p : list) {
    if (Error e = ctx.Err()) return e;
    std::span<uint8_t> buf(aligned, static_cast<size_t>(p.length));
    auto moved = disk.Transfer(false, buf, p.offset);
    if (!moved) return moved.error();
    const auto got = static_cast<int64_t>(*moved);
    if (got < p.length) keepsAtMost(p.offset + got);
    for (int64_t b = 0; b + kBlock <= got; b += kBlock) {
      const int64_t at = p.offset + b;
      if (auto kept = keptAtMost(buf.subspan(static_cast<size_t>(b), kBlock), at, mark))
        keepsAtMost(*kept);
    }
  }
  if (!c.sound) c.holds = holds;
  return c;
}

std::string capacityLie(const Capacity& c, int64_t size) {
  if (c.holds <= 0)
    return fmt::format(
        "this stick keeps nothing of what is written to it, though it reports {}: "
        "do not use it",
        usbstick::Human(size));
  return fmt::format("this stick holds only about {}, not the {} it reports: do not use it",
                     usbstick::Human(c.holds), usbstick::Human(size));
}

}  // namespace bm::app
