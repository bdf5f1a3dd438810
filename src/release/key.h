#pragma once
// Release public keys as they are written down: standard base64 of the
// 32-byte Ed25519 key.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bm::release {

Result<std::vector<uint8_t>> ParsePublicKey(std::string_view text);

}  // namespace bm::release
