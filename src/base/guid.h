#pragma once
// GUIDs as partition tables and virtual disks store them: the Windows binary
// layout, in which the first three groups of the text form are little-endian
// 32-, 16- and 16-bit numbers and the last eight bytes are in text order.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace bm {

using Guid = std::array<uint8_t, 16>;

namespace guid_internal {
// Prints "bad GUID <text>" and stops the program.
[[noreturn]] void BadText(std::string_view text);

constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace guid_internal

// The GUID of a built-in text such as "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"
// (hyphens are skipped, either case). A text that is not 32 hexadecimal
// digits stops the program, or fails the build where the GUID is a constant:
// this is meant for built-in constants only.
constexpr Guid MustGuid(std::string_view text) {
  Guid g{};
  size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    const int v = guid_internal::HexDigit(c);
    if (v < 0 || digits == 2 * g.size()) guid_internal::BadText(text);
    g[digits / 2] = static_cast<uint8_t>(g[digits / 2] << 4 | v);
    digits++;
  }
  if (digits != 2 * g.size()) guid_internal::BadText(text);
  std::reverse(g.begin(), g.begin() + 4);
  std::swap(g[4], g[5]);
  std::swap(g[6], g[7]);
  return g;
}

// The upper-case text form, "01234567-89AB-CDEF-0123-456789ABCDEF", as
// partitioning tools print it.
std::string GuidText(const Guid& g);

// A new random (version 4) GUID from the cryptographic random source.
Result<Guid> RandomGuid();

}  // namespace bm
