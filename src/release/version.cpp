/*
 * Parses a version strictly into three numbers, which both public functions build on: one asks
 * whether that worked, the other compares the results.
 */
#include "release/version.h"

#include <array>
#include <optional>

namespace bm::release {

namespace {

std::optional<std::array<int, 3>> parse(std::string_view text) {
  std::array<int, 3> parts{};
  size_t pos = 0;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      pos++;
    }
    size_t digits = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; pos++) {
      // Five digits keep a part at or below 99999, so the int cannot overflow.
      if (++digits > 5) return std::nullopt;
      parts[i] = parts[i] * 10 + (text[pos] - '0');
    }
    if (digits == 0) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  return parts;
}

}  // namespace

bool ValidVersion(std::string_view version) { return parse(version).has_value(); }

bool Newer(std::string_view a, std::string_view b) {
  auto x = parse(a), y = parse(b);
  // Arrays compare from the first part on, so a later part counts only when those before it are
  // equal.
  return x && y && *x > *y;
}

}  // namespace bm::release
