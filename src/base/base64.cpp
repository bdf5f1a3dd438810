/*
 * Turns bytes into Base64 text and back, for two alphabets that differ in their last two
 * characters. The public functions only choose an alphabet and whether to pad; one encoder and one
 * decoder serve both forms. The decoder builds a lookup table, settles length and padding first,
 * then gathers six bits per character and emits a byte whenever eight are ready. A broken rule
 * ends it with an error that carries a byte position.
 */
#include "base/base64.h"

#include <array>

namespace bm::base64 {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[v >> shift & 63];
  }
  // One left byte gives two characters and two give three; padding then fills the group to four,
  // so "f" becomes "Zg==".
  size_t rest = in.size() - i;
  if (rest == 0) return out;
  uint32_t v = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

Error invalidAt(size_t pos) { return Errorf("invalid base64 data at byte {}", pos); }

// Strict: every character from the alphabet, padding exactly where the
// standard form needs it and nowhere else, and the unused low bits of the
// last character zero, so that each byte string has one encoding only.
Result<std::vector<uint8_t>> decode(std::string_view text, std::string_view alphabet, bool pad) {
  std::array<int8_t, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < alphabet.size(); i++) value[static_cast<uint8_t>(alphabet[i])] = i;

  size_t data = text.size();
  if (pad) {
    if (text.size() % 4 != 0) return invalidAt(text.size() / 4 * 4);
    if (data > 0 && text[data - 1] == '=') data--;
    // A third '=' stays in the data and fails the table lookup, since neither alphabet has it.
    if (data > 0 && text[data - 1] == '=') data--;
  }
  if (data % 4 == 1) return invalidAt(data - 1);

  std::vector<uint8_t> out;
  out.reserve(data / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; i++) {
    int v = value[static_cast<uint8_t>(text[i])];
    if (v < 0) return invalidAt(i);
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Keeps just the bits not yet emitted: for "Zh", acc reaches 1633, 102 ('f') goes out and 1
      // remains, which the check after the loop refuses.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return invalidAt(data - 1);
  return out;
}

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string Encode(std::span<const uint8_t> bytes) { return encode(bytes, kStd, true); }
std::string Encode(std::string_view bytes) { return encode(bytesOf(bytes), kStd, true); }
Result<std::vector<uint8_t>> Decode(std::string_view text) { return decode(text, kStd, true); }

std::string EncodeURL(std::span<const uint8_t> bytes) { return encode(bytes, kURL, false); }
Result<std::vector<uint8_t>> DecodeURL(std::string_view text) { return decode(text, kURL, false); }

}  // namespace bm::base64
