// Base64, UTF-16 and release manifests from untrusted text. The first byte
// picks the target; the rest is its input.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "base/utf16.h"
#include "release/key.h"
#include "release/manifest.h"
#include "release/version.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Strict decoding means one encoding per byte string: what decodes must
// encode back to the same text.
void base64Target(std::string_view in) {
  if (auto bytes = bm::base64::Decode(in)) check(bm::base64::Encode(*bytes) == in);
  if (auto url = bm::base64::DecodeURL(in)) check(bm::base64::EncodeURL(*url) == in);
}

// After one pass the text is valid UTF-8 and survives the round trip.
void utf16Target(std::string_view in) {
  std::string once = bm::FromUTF16(bm::ToUTF16(in));
  check(bm::FromUTF16(bm::ToUTF16(once)) == once);
  std::string le = bm::FromUTF16LE(in);
  check(bm::FromUTF16LE(bm::ToUTF16LE(le)) == le);
}

void manifestTarget(std::string_view in) {
  static const auto key =
      bm::release::ParsePublicKey("C5peHwGjbO7/LwAsG6We9ndqYzTRVFuH0gLJ2VLM4Ck=").value();
  auto m = bm::json::Parse<bm::release::Manifest>(in);
  if (!m) return;
  if (!m->Verify(key)) check(bm::release::ValidVersion(m->Version) && m->Size > 0);
  check(!(bm::release::Newer(m->Version, m->Arch) && bm::release::Newer(m->Arch, m->Version)));
  (void)bm::release::ParsePublicKey(m->Signature);  // only that it never crashes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: base64Target(in); break;
    case 1: utf16Target(in); break;
    default: manifestTarget(in); break;
  }
  return 0;
}
