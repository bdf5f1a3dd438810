/*
 * Fills a buffer from OpenSSL's random generator, reporting failure with OpenSSL's reason.
 */
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/crypto.h"

namespace bm::crypto {

Error RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so larger buffers are filled in pieces.
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
      ERR_clear_error();
      return Errorf("reading random bytes: {}", reason);
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace bm::crypto
