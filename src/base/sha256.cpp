/*
 * Computes SHA-256 digests, at once or piece by piece, and writes bytes as lower-case hex.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "base/crypto.h"

namespace bm::crypto {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  // If this throws, s_ is already built, so the State destructor still frees the context.
  if (!s_->ctx || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
// Defaulted here because deleting a State needs its complete type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::span<const uint8_t> bytes) {
  EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size());
}

void Sha256::Update(std::string_view bytes) {
  EVP_DigestUpdate(s_->ctx, bytes.data(), bytes.size());
}

Digest Sha256::Sum() const {
  Digest d{};
  // Finalising ends a context, so it happens on a copy: Update may go on after Sum, and a later
  // Sum covers the earlier bytes too.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned int n = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy, s_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy, d.data(), &n) != 1) {
    // Accepts null, so a failed allocation needs no separate branch.
    EVP_MD_CTX_free(copy);
    throw std::bad_alloc();
  }
  EVP_MD_CTX_free(copy);
  return d;
}

Digest Sha256::Of(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.Sum();
}

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace bm::crypto
