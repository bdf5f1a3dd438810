#include <isa-l/crc.h>

#include <algorithm>
#include <climits>

#include "base/crypto.h"

namespace bm::crypto {

// ISA-L's iSCSI CRC neither inverts on entry nor on exit, so the usual
// CRC-32C (init and final xor all ones) inverts around it; its length is an
// int, so long inputs go in pieces.
uint32_t Crc32c(std::span<const uint8_t> bytes, uint32_t crc) {
  crc = ~crc;
  while (!bytes.empty()) {
    size_t n = std::min<size_t>(bytes.size(), INT_MAX);
    crc = crc32_iscsi(const_cast<uint8_t*>(bytes.data()), static_cast<int>(n), crc);
    bytes = bytes.subspan(n);
  }
  return ~crc;
}

// The gzip CRC already inverts on entry and exit, so a previous result
// continues as it is.
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  return bytes.empty() ? crc : crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

}  // namespace bm::crypto
