#pragma once
// A signed release manifest: what the maker publishes for each release file,
// and its check against a release public key.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/time.h"

namespace bm::release {

struct Manifest {
  std::string Version;
  std::string Arch;
  std::string SHA256;
  int64_t Size = 0;
  Time Published;         // not covered by the signature
  std::string Signature;  // standard base64 of the 64-byte Ed25519 signature

  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("arch", Arch);
    v("sha256", SHA256);
    v("size", Size);
    v("published", Published);
    v("signature", Signature);
  }

  // The text the maker signs.
  std::string Message() const;
  // Succeeds only for a well-formed manifest signed with key.
  Error Verify(std::span<const uint8_t> key) const;
};

}  // namespace bm::release
