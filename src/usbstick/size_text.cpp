/*
 * Prints a byte count in a unit chosen from its signed value, so a negative count of whatever size
 * comes out in KB.
 */
#include "usbstick/size_text.h"

#include <fmt/format.h>

namespace bm::usbstick {

std::string Human(int64_t n) {
  constexpr int64_t kGiB = int64_t{1} << 30, kMiB = int64_t{1} << 20;
  if (n >= kGiB)
    return fmt::format("{:.1f} GB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n == 0 || n >= kMiB) return fmt::format("{} MB", n >> 20);
  return fmt::format("{} KB", n >> 10);  // arithmetic shift: negative counts stay negative
}

}  // namespace bm::usbstick
