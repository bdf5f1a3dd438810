#pragma once
// Release manifests signed in the test itself, with a key pair made for it.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/time.h"
#include "release/manifest.h"

namespace bm::testing {

// A fresh Ed25519 key pair that signs manifests as the maker does.
class Signer {
 public:
  Signer() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EXPECT_TRUE(kctx && EVP_PKEY_keygen_init(kctx) == 1 && EVP_PKEY_keygen(kctx, &key_) == 1);
    EVP_PKEY_CTX_free(kctx);
  }
  ~Signer() { EVP_PKEY_free(key_); }
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  std::string PublicKey() const {
    uint8_t raw[32];
    size_t n = sizeof raw;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_, raw, &n), 1);
    return base64::Encode(std::span<const uint8_t>(raw, n));
  }
  void Sign(release::Manifest& m) const {
    std::string msg = m.Message();
    uint8_t sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_TRUE(ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const uint8_t*>(msg.data()),
                               msg.size()) == 1);
    EVP_MD_CTX_free(ctx);
    m.Signature = base64::Encode(std::span<const uint8_t>(sig, n));
  }
  // The signed manifest of file as this version for arch.
  release::Manifest Release(const std::string& version, const std::string& arch,
                            std::string_view file) const {
    release::Manifest m;
    m.Version = version;
    m.Arch = arch;
    m.SHA256 = crypto::Hex(crypto::Sha256::Of(file));
    m.Size = static_cast<int64_t>(file.size());
    m.Published = Time::FromCivil(2026, 11, 2, 9, 0, 0);
    Sign(m);
    return m;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

}  // namespace bm::testing
