/*
 * Builds the text that is signed and checks a manifest against it, testing the key's length and
 * the fields before the signature.
 */
#include "release/manifest.h"

#include <algorithm>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/text.h"
#include "release/version.h"

namespace bm::release {

namespace {

bool validDigest(std::string_view hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Every byte counts: a change of wording, order or line ends here makes all existing signatures
// fail.
std::string Manifest::Message() const {
  return fmt::format("Quenfield Marrowby release v1\nversion={}\narch={}\nsha256={}\nsize={}\n",
                     Version, Arch, ToLower(SHA256), Size);
}

Error Manifest::Verify(std::span<const uint8_t> key) const {
  if (key.size() != 32) return Error::New("no release key built in");
  if (!ValidVersion(Version)) return Errorf("invalid version {}", Quote(Version));
  // Message lowers the digest, so the signature alone would accept capitals; validDigest is what
  // refuses them.
  if (!validDigest(SHA256) || Size <= 0) return Error::New("invalid release hash or size");
  auto signature = base64::Decode(Signature);
  if (!signature || !crypto::Ed25519Verify(key, bytesOf(Message()), *signature))
    return Error::New("the release signature is not valid");
  return {};
}

}  // namespace bm::release
