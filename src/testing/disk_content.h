#pragma once
// Contents like those of a used disk's files, for the simulated disks and the
// benchmarks' disks: text-like words (documents and logs, which compress
// well) and noise (compressed or encrypted files, which do not). Each takes a
// generator g whose g() gives 64 random bits; the same generator state gives
// the same bytes.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace bm::testing {

// Words with numbers and line breaks between them, which compress about as
// well as documents and logs do.
template <class Generator>
void FillWords(Generator& g, std::span<uint8_t> buf) {
  static constexpr std::array<std::string_view, 32> kWords{
      "the",     "disk",   "image", "record",  "file",    "system", "windows", "driver",
      "offset",  "of",     "and",   "to",      "update",  "user",   "service", "network",
      "program", "data",   "is",    "version", "install", "error",  "log",     "time",
      "value",   "config", "a",     "in",      "backup",  "volume", "for",     "partition"};
  size_t at = 0;
  while (at < buf.size()) {
    const uint64_t r = g();
    std::string_view word = kWords[r % kWords.size()];
    char number[24];
    if ((r >> 8) % 8 == 0) {
      auto end = std::to_chars(number, number + sizeof number, (r >> 16) % 100000).ptr;
      word = std::string_view(number, end - number);
    }
    const char sep = (r >> 40) % 12 == 0 ? '\n' : ' ';
    for (char c : word) {
      if (at == buf.size()) return;
      buf[at++] = static_cast<uint8_t>(c);
    }
    if (at < buf.size()) buf[at++] = static_cast<uint8_t>(sep);
  }
}

// Bytes that do not compress, 8 at a time; a tail of fewer than 8 stays as
// it was.
template <class Generator>
void FillNoise(Generator& g, std::span<uint8_t> buf) {
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    const uint64_t v = g();
    std::memcpy(buf.data() + i, &v, 8);
  }
}

}  // namespace bm::testing
