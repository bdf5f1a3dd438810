#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include "mrby/decoder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <bit>
#include <memory>
#include <new>
#include <vector>

#include "base/error.h"

namespace bm::mrby {

namespace {

struct FreeDCtx {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using DCtx = std::unique_ptr<ZSTD_DCtx, FreeDCtx>;

DCtx NewDCtx(bool stable_output) {
  DCtx d(ZSTD_createDCtx());
  if (!d) throw std::bad_alloc();
  // A window above the limit is refused. The parameters are valid, so setting
  // them cannot fail.
  (void)ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, std::countr_zero(kDecoderMemoryLimit));
  (void)ZSTD_DCtx_setParameter(d.get(), ZSTD_d_stableOutBuffer, stable_output ? 1 : 0);
  return d;
}

Error DecoderError(size_t code) { return Error::New(ZSTD_getErrorName(code)); }

// Whether decoding stopped because o has no room for what is still to come
// (more: input or buffered output remains).
bool Overflowed(size_t code, const ZSTD_outBuffer& o, bool more) {
  if (ZSTD_isError(code)) return ZSTD_getErrorCode(code) == ZSTD_error_dstSize_tooSmall;
  return o.pos == o.size && more;
}

// Decode again for a payload whose output overflows out: without a stable
// buffer, out is filled and the rest goes through a small buffer, counted and
// dropped.
Result<size_t> DecodeOverflowing(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  DCtx d = NewDCtx(false);
  std::vector<uint8_t> scratch(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  size_t total = 0;
  for (;;) {
    const std::span<uint8_t> room = total < out.size() ? out.subspan(total) : std::span(scratch);
    const size_t in_before = in.pos;
    ZSTD_outBuffer o{room.data(), room.size(), 0};
    const size_t pending = ZSTD_decompressStream(d.get(), &o, &in);
    if (ZSTD_isError(pending)) return DecoderError(pending);
    total += o.pos;
    if (total > kDecoderMemoryLimit) return Errorf("output exceeds {} bytes", kDecoderMemoryLimit);
    if (in.pos == in.size && pending == 0) return total;  // every frame ended
    if (o.pos == o.size) continue;                        // more may be buffered
    if (in.pos == in.size) return Error::New("truncated frame");
    if (in.pos == in_before && o.pos == 0) return Error::New("decoder made no progress");
  }
}

}  // namespace

// Decoding straight into the caller's buffer spares the decoder a window
// buffer of its own.
Decoder::Decoder() : dctx_(NewDCtx(true).release()) {}

Decoder::~Decoder() { ZSTD_freeDCtx(dctx_); }

Result<size_t> Decoder::Decode(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  // Resetting a session cannot fail.
  (void)ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  size_t pending = 0;  // 0 between frames
  while (in.pos < in.size) {
    const size_t in_before = in.pos, out_before = o.pos;
    pending = ZSTD_decompressStream(dctx_, &o, &in);
    if (Overflowed(pending, o, in.pos < in.size || pending != 0))
      return DecodeOverflowing(payload, out);
    if (ZSTD_isError(pending)) return DecoderError(pending);
    if (in.pos == in_before && o.pos == out_before) return Error::New("decoder made no progress");
  }
  if (pending != 0) {
    // The input ended inside a frame; whatever is still buffered shows it.
    pending = ZSTD_decompressStream(dctx_, &o, &in);
    if (Overflowed(pending, o, pending != 0)) return DecodeOverflowing(payload, out);
    if (ZSTD_isError(pending)) return DecoderError(pending);
    if (pending != 0) return Error::New("truncated frame");
  }
  return o.pos;
}

}  // namespace bm::mrby
