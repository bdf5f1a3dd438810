/*
 * Decodes a key from text, ignoring white space around it, and refuses anything but 32 bytes.
 */
#include "release/key.h"

#include "base/base64.h"
#include "base/text.h"

namespace bm::release {

Result<std::vector<uint8_t>> ParsePublicKey(std::string_view text) {
  auto key = base64::Decode(TrimSpace(text));
  if (!key || key->size() != 32) return Error::New("invalid release public key");
  return key;
}

}  // namespace bm::release
