#pragma once
// Byte counts from outside (a website's plan, a backup's record) may be as
// large as their type holds: sums and products of them stop at the largest
// value instead of wrapping, so a room check never passes on an overflow.

#include <cstdint>
#include <limits>

namespace bm {

constexpr int64_t kMaxBytes = std::numeric_limits<int64_t>::max();

// a + b for counts of zero or more, held at kMaxBytes.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? kMaxBytes : sum;
}

// a * b for counts of zero or more, held at kMaxBytes.
constexpr int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t product;
  return __builtin_mul_overflow(a, b, &product) ? kMaxBytes : product;
}

}  // namespace bm
