#include "app/usbtest.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/text.h"
#include "usbstick/size_text.h"

namespace bm::app {

namespace {

constexpr int64_t kMB = 1048576;
constexpr int64_t kStretch = 128 * kMB;  // the raw tests time each stretch of this size
constexpr int64_t kRound = 16 * kMB;
constexpr size_t kAlign = 4096;  // unbuffered transfers need memory aligned to this
// Below this read speed the stick cannot be on a USB 3 link.
constexpr double kUSB3Reads = 45;

// Accepts the text only if all of it is one int: "3" gives 3, while "3x", " 3", an empty text and
// a number too large for int give nothing.
std::optional<int> wholeNumber(std::string_view text) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A quarter of the disk, at most limit bytes.
int64_t quarter(int64_t disk_size, int64_t limit) { return std::min(disk_size / 4, limit); }

}  // namespace

std::optional<int> requestedDisk(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : ToLower(joined) + " ") {
    if (c == ' ' || c == '-' || c == '/' || c == ':' || c == '=') {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (pieces.size() != 2 || pieces[0] != "erase") return std::nullopt;
  return wholeNumber(pieces[1]);
}

// The list in brackets has one rounded speed per full 128 MB stretch, which shows a stick slowing
// down partway. It is empty when the span was shorter than one stretch.
std::string rawResult::String() const {
  if (err) return "failed: " + err.text();
  std::string per;
  for (double s : segments) per += (per.empty() ? "" : " ") + fmt::format("{:.0f}", s);
  return fmt::format("{:.1f} MB/s (per 128 MB: {})", mbps, per);
}

// Rounds down to whole 16 MB steps after taking the quarter: a 1000 MB disk gives 250 MB and then
// 240 MB, while any disk of 1 GB or more gives the full 256 MB.
int64_t readSpan(int64_t disk_size) { return quarter(disk_size, 256 * kMB) / kRound * kRound; }
int64_t writeSpan(int64_t disk_size) { return quarter(disk_size, 512 * kMB) / kRound * kRound; }
// Needs no rounding, because randomFile cuts its last piece to the exact size.
int64_t copySize(int64_t disk_size) { return quarter(disk_size, 512 * kMB); }

// The faster test decides, and a failed one counts as 0, so 30 and 48 MB/s are judged as 48.
// Exactly 45 falls on the USB 3 side.
std::string readVerdict(const rawResult& a, const rawResult& b) {
  auto speed = [](const rawResult& r) { return r.err ? 0.0 : r.mbps; };
  if (std::max(speed(a), speed(b)) < kUSB3Reads)
    return "=> Reads under 45 MB/s: the stick is probably linked at USB 2 speed (port, cable, "
           "hub, or the stick itself).";
  return "=> Reads over 45 MB/s: the stick is linked at USB 3 speed.";
}

// Moves span bytes in equal pieces from start on. The span must be a multiple of piece, since the
// last transfer is not shortened. On an error the speed is left unset, so callers must look at err
// first.
rawResult rawTest(TestDisk& disk, bool write, int64_t start, int64_t span, int64_t piece,
                  Clock& clock) {
  rawResult r;
  const auto size = static_cast<size_t>(piece);
  std::vector<uint8_t> memory(size + kAlign);
  auto at = reinterpret_cast<uintptr_t>(memory.data());
  // The spare 4096 bytes leave room to move the start up to an aligned address: an address 16 past
  // a boundary skips 4080 bytes. The outer remainder turns a skip of 4096 into 0 when the memory
  // is already aligned.
  std::span<uint8_t> window(memory.data() + (kAlign - at % kAlign) % kAlign, size);
  // Filled before the clock starts, so making the random bytes is not counted as disk time.
  if (Error e = crypto::RandomBytes(window)) {
    r.err = e;
    return r;
  }
  const Time began = clock.Now();
  Time stretch = began;
  for (int64_t offset = 0; offset < span; offset += piece) {
    auto moved = disk.Transfer(write, window, start + offset);
    if (!moved) {
      r.err = moved.error();
      return r;
    }
    if (*moved < size) {
      r.err = Errorf("short transfer at {}", usbstick::Human(start + offset));
      return r;
    }
    // Only full stretches get their own figure: a 240 MB span records one at 128 MB, and the
    // remaining 112 MB count in the overall speed alone.
    if ((offset + piece) % kStretch == 0) {
      Time now = clock.Now();
      r.segments.push_back(Speed(kStretch, now.Sub(stretch)));
      stretch = now;
    }
  }
  // The flush comes before the final clock reading, so data still waiting to be written counts
  // against the overall speed, though not against the stretches.
  if (write) {
    if (Error e = disk.Flush()) {
      r.err = e;
      return r;
    }
  }
  r.mbps = Speed(span, clock.Now().Sub(began));
  return r;
}

}  // namespace bm::app
