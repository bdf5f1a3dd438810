#pragma once
// Hashes, checksums, signatures and random bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bm::crypto {

using Digest = std::array<uint8_t, 32>;

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::span<const uint8_t> bytes);
  void Update(std::string_view bytes);
  // The digest of everything given so far; the hash can go on afterwards.
  Digest Sum() const;

  static Digest Of(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Lower-case hexadecimal of bytes.
std::string Hex(std::span<const uint8_t> bytes);

// CRC-32C (Castagnoli) and CRC-32 (IEEE), continuable: pass the previous
// result as crc to go on over the next bytes (start from 0).
uint32_t Crc32c(std::span<const uint8_t> bytes, uint32_t crc = 0);
uint32_t Crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

// Ed25519 verification as in RFC 8032 (pure, no context): true only when
// signature is a valid signature of message by public_key (32 bytes) .
bool Ed25519Verify(std::span<const uint8_t> public_key, std::span<const uint8_t> message,
                   std::span<const uint8_t> signature);

// Bytes from the system's cryptographic random source.
Error RandomBytes(std::span<uint8_t> out);

}  // namespace bm::crypto
