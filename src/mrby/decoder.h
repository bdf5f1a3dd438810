#pragma once
// Zstandard decoding of one record's payload, held to one worker and a
// memory limit so that a hostile frame cannot make it allocate much.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace bm::mrby {

inline constexpr size_t kDecoderMemoryLimit = 8 << 20;

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Expands payload, a sequence of frames, into out; the length of the whole
  // output. Output that does not fit in out is counted and dropped, so that
  // the caller can say how long it was; more than kDecoderMemoryLimit bytes
  // of it is an error.
  Result<size_t> Decode(std::span<const uint8_t> payload, std::span<uint8_t> out);

 private:
  ZSTD_DCtx* dctx_;
};

}  // namespace bm::mrby
