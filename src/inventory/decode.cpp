#include "inventory/decode.h"

#include "base/text.h"
#include "base/utf16.h"

namespace bm::inventory {

namespace {

// Windows-1252 where it differs from Latin-1. The five bytes the code page
// leaves undefined keep their Latin-1 value, as Windows converts them.
constexpr char16_t kC1[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

std::string fromWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    AppendUTF8(out, b >= 0x80 && b < 0xA0 ? kC1[b - 0x80] : b);
  }
  return out;
}

}  // namespace

bool isUTF8(std::string_view s) {
  for (size_t i = 0, len; i < s.size(); i += len)
    if (DecodeRune(s, i, len) == 0xFFFD && len == 1) return false;
  return true;
}

std::string decodeText(std::string_view b) {
  if (b.starts_with("\xFF\xFE")) return FromUTF16LE(b.substr(2));
  if (b.starts_with("\xEF\xBB\xBF")) return std::string(b.substr(3));
  // Without a byte-order mark, ASCII text in UTF-16LE starts with a zero
  // second byte.
  if (b.size() >= 2 && b[0] != '\0' && b[1] == '\0') return FromUTF16LE(b);
  if (isUTF8(b)) return std::string(b);
  return fromWindows1252(b);
}

}  // namespace bm::inventory
