/*
 * Looks through the text first and returns a plain copy when no character needs escaping; only
 * otherwise is it rebuilt rune by rune, so invalid UTF-8 survives in the first case.
 */
#include "oneline/oneline.h"

#include <fmt/format.h>

#include "base/text.h"

namespace bm::oneline {

namespace {

bool unsafe(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || r == 0x2028 ||
         r == 0x2029 || r == 0xFEFF;
}

bool hasUnsafe(std::string_view text) {
  size_t len = 0;
  // DecodeRune sets len to the bytes it used, and that alone moves the loop on.
  for (size_t i = 0; i < text.size(); i += len)
    if (unsafe(DecodeRune(text, i, len))) return true;
  return false;
}

}  // namespace

std::string Of(std::string_view text) {
  if (!hasUnsafe(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t len = 0;
  for (size_t i = 0; i < text.size(); i += len) {
    char32_t r = DecodeRune(text, i, len);
    if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (unsafe(r)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      AppendUTF8(out, r);
    }
  }
  return out;
}

}  // namespace bm::oneline
