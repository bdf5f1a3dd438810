// bench_disk: writes a raw disk file for the image benchmark, a reproducible
// mix of 4 MiB chunks like those of a used disk: all zero (free space),
// text-like (compressible) and random (compressed or encrypted files).
//
//   bench_disk PATH SIZE_MIB [SEED]
//
// The same size and seed give the same bytes. The first and the last chunk
// are zero, room for a partition table.

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "testing/disk_content.h"

namespace {

constexpr size_t kChunk = 4 << 20;
// Shares of the chunks, in percent: the rest is random.
constexpr uint64_t kZeroShare = 40;
constexpr uint64_t kTextShare = 35;

// SplitMix64: small, fast, and the same everywhere.
struct Rng {
  uint64_t s;
  uint64_t operator()() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

struct Closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 0, seed = 1;
  auto number = [](const char* s, uint64_t& v) {
    auto [end, ec] = std::from_chars(s, s + std::strlen(s), v);
    return ec == std::errc() && *end == 0;
  };
  if ((argc != 3 && argc != 4) || !number(argv[2], mib) || mib == 0 ||
      (argc == 4 && !number(argv[3], seed))) {
    fmt::print(stderr, "usage: bench_disk PATH SIZE_MIB [SEED]\n");
    return 2;
  }
  std::unique_ptr<std::FILE, Closer> f(std::fopen(argv[1], "wb"));
  if (!f) {
    fmt::print(stderr, "bench_disk: {}: {}\n", argv[1], std::strerror(errno));
    return 1;
  }
  const uint64_t size = mib << 20;
  const uint64_t chunks = (size + kChunk - 1) / kChunk;
  Rng rng{seed};
  std::vector<uint8_t> buf(kChunk);
  uint64_t counts[3] = {};
  for (uint64_t i = 0; i < chunks; i++) {
    const uint64_t pick = rng() % 100;
    const int kind = i == 0 || i + 1 == chunks        ? 0
                     : pick < kZeroShare              ? 0
                     : pick < kZeroShare + kTextShare ? 1
                                                      : 2;
    counts[kind]++;
    switch (kind) {
      case 0: std::fill(buf.begin(), buf.end(), 0); break;
      case 1: bm::testing::FillWords(rng, buf); break;
      case 2: bm::testing::FillNoise(rng, buf); break;
    }
    const size_t n = std::min<uint64_t>(kChunk, size - i * kChunk);
    if (std::fwrite(buf.data(), 1, n, f.get()) != n) {
      fmt::print(stderr, "bench_disk: writing {}: {}\n", argv[1], std::strerror(errno));
      return 1;
    }
  }
  if (std::fclose(f.release()) != 0) {
    fmt::print(stderr, "bench_disk: closing {}: {}\n", argv[1], std::strerror(errno));
    return 1;
  }
  fmt::print("{}: {} MiB, {} zero, {} text-like and {} random chunks of 4 MiB\n", argv[1], mib,
             counts[0], counts[1], counts[2]);
  return 0;
}
