#include "base/guid.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"

namespace bm {

namespace guid_internal {
void BadText(std::string_view text) {
  fmt::print(stderr, "bad GUID {}\n", text);
  std::abort();
}
}  // namespace guid_internal

std::string GuidText(const Guid& g) {
  // Text position i shows byte kOrder[i]: the first three groups are stored little-endian.
  static constexpr size_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (size_t i = 0; i < g.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", g[kOrder[i]]);
  }
  return out;
}

Result<Guid> RandomGuid() {
  Guid g;
  if (Error err = crypto::RandomBytes(g)) return err;
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);  // version 4
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // variant 1
  return g;
}

}  // namespace bm
