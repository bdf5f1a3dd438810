/*
 * Converts text between UTF-8 and UTF-16 both ways, as code units or as little-endian bytes. Two
 * templates do the work, so char16_t and, on Windows, wchar_t share the same loops, while the byte
 * forms go through the char16_t ones. Broken input is not reported to the caller: it turns into
 * U+FFFD and the conversion goes on.
 */
#include "base/utf16.h"

#include "base/text.h"

namespace bm {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the longest start of a well-formed sequence at s[pos], at
// least 1: a broken sequence becomes a single U+FFFD for that much, the way
// Unicode recommends and Windows converts.
size_t brokenLength(std::string_view s, size_t pos) {
  auto c = static_cast<unsigned char>(s[pos]);
  size_t want = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    want = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    want = 3;
    // Narrowing the second byte shuts out overlong forms, surrogates and values above U+10FFFF: in
    // ED A0 80, A0 exceeds 9F, so the length stays 1.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    want = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  size_t n = 1;
  while (n < want && pos + n < s.size()) {
    auto b = static_cast<unsigned char>(s[pos + n]);
    if (b < lo || b > hi) break;
    lo = 0x80, hi = 0xBF;
    n++;
  }
  return n;
}

template <class Char>
std::basic_string<Char> toUTF16(std::string_view utf8) {
  std::basic_string<Char> out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    size_t len;
    char32_t r = DecodeRune(utf8, i, len);
    // A real U+FFFD is three bytes long, so length 1 marks a broken sequence.
    if (r == kReplacement && len == 1) len = brokenLength(utf8, i);
    i += len;
    if (r < 0x10000) {
      out += static_cast<Char>(r);
    } else {
      // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
      // DE00.
      r -= 0x10000;
      out += static_cast<Char>(0xD800 | r >> 10);
      out += static_cast<Char>(0xDC00 | (r & 0x3FF));
    }
  }
  return out;
}

template <class Char>
std::string fromUTF16(std::basic_string_view<Char> utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); i++) {
    char32_t u = static_cast<char16_t>(utf16[i]);
    // Only one unit is used up when no low surrogate follows, so that the next unit can still
    // start a pair.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size()) {
      char32_t low = static_cast<char16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10 | (low - 0xDC00)));
        i++;
        continue;
      }
    }
    AppendUTF8(out, u);  // turns a lone surrogate into U+FFFD
  }
  return out;
}

}  // namespace

std::u16string ToUTF16(std::string_view utf8) { return toUTF16<char16_t>(utf8); }
std::string FromUTF16(std::u16string_view utf16) { return fromUTF16(utf16); }

std::string ToUTF16LE(std::string_view utf8) {
  std::string out;
  for (char16_t u : ToUTF16(utf8)) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

std::string FromUTF16LE(std::string_view bytes) {
  // Halving rounds down, which keeps 2 * i + 1 inside bytes.
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); i++)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  return FromUTF16(units);
}

#ifdef _WIN32
static_assert(sizeof(wchar_t) == sizeof(char16_t));
std::wstring ToWide(std::string_view utf8) { return toUTF16<wchar_t>(utf8); }
std::string FromWide(std::wstring_view wide) { return fromUTF16(wide); }
#endif

}  // namespace bm
