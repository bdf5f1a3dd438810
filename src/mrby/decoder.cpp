#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include "mrby/decoder.h"

#include <zstd.h>

#include <bit>
#include <new>

#include "base/error.h"

namespace bm::mrby {

Decoder::Decoder() : dctx_(ZSTD_createDCtx()) {
  if (!dctx_) throw std::bad_alloc();
  // A window above the limit is refused; decoding straight into the caller's
  // buffer spares the decoder a window buffer of its own.
  ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, std::countr_zero(kDecoderMemoryLimit));
  ZSTD_DCtx_setParameter(dctx_, ZSTD_d_stableOutBuffer, 1);
}

Decoder::~Decoder() { ZSTD_freeDCtx(dctx_); }

Result<size_t> Decoder::Decode(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  size_t pending = 0;  // 0 between frames
  while (in.pos < in.size) {
    const size_t in_before = in.pos, out_before = o.pos;
    pending = ZSTD_decompressStream(dctx_, &o, &in);
    if (ZSTD_isError(pending)) return Error::New(ZSTD_getErrorName(pending));
    if (in.pos == in_before && o.pos == out_before)
      return Error::New(o.pos == o.size ? "output exceeds the buffer" : "decoder made no progress");
  }
  if (pending != 0) {
    // The input ended inside a frame; whatever is still buffered shows it.
    pending = ZSTD_decompressStream(dctx_, &o, &in);
    if (ZSTD_isError(pending)) return Error::New(ZSTD_getErrorName(pending));
    if (pending != 0) return Error::New("truncated frame");
  }
  return o.pos;
}

}  // namespace bm::mrby
