#pragma once
// Base64: standard (with padding) and URL-safe without padding.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace bm::base64 {

std::string Encode(std::span<const uint8_t> bytes);
std::string Encode(std::string_view bytes);
// Strict: the padding must be right and no other characters may appear.
Result<std::vector<uint8_t>> Decode(std::string_view text);

std::string EncodeURL(std::span<const uint8_t> bytes);  // unpadded, "-" and "_"
Result<std::vector<uint8_t>> DecodeURL(std::string_view text);

}  // namespace bm::base64
