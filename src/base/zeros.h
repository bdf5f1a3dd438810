#pragma once
// Whether bytes are all zeros: for the image code, which stores zeros as
// nothing, and the virtual disk writer, which places no block for them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace bm {

// True when every byte of b is zero.
inline bool AllZero(std::span<const uint8_t> b) {
  // Blocks of words ORed together, which the compiler does many at a time,
  // with one test a block instead of one a byte.
  constexpr size_t kBlock = 256;
  size_t i = 0;
  for (; i + kBlock <= b.size(); i += kBlock) {
    std::array<uint64_t, kBlock / 8> w;
    std::memcpy(w.data(), b.data() + i, kBlock);
    uint64_t any = 0;
    for (uint64_t x : w) any |= x;
    if (any != 0) return false;
  }
  return std::all_of(b.begin() + static_cast<ptrdiff_t>(i), b.end(),
                     [](uint8_t c) { return c == 0; });
}

}  // namespace bm
