#include "goldsrc/hardware.h"

#include <string_view>

#include "base/text.h"

namespace bm::goldsrc {

namespace {

// Texts firmware vendors leave in fields they never filled in.
constexpr std::string_view kPlaceholders[] = {
    "system product name",
    "system manufacturer",
    "to be filled by o.e.m",
    "default string",
    "not applicable",
    "not specified",
    "invalid",
    "unknown",
    "none",
    "n/a",
    "oem",
    "o.e.m.",
};

constexpr size_t kMaxBytes = 100;

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Words of the text joined by single blanks; bytes that are no valid UTF-8
// are kept as they are.
std::string collapse(std::string_view text) {
  std::string out;
  bool gap = false;
  size_t len = 0;
  for (size_t i = 0; i < text.size(); i += len) {
    if (isSpace(DecodeRune(text, i, len))) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(text.substr(i, len));
  }
  return out;
}

// At most max bytes, never ending inside a UTF-8 sequence.
std::string_view cut(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t end = max;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       back++)
    end--;
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = max;  // not UTF-8 anyway
  return text.substr(0, end);
}

std::string clean(std::string_view text) {
  std::string s = collapse(text);
  std::string lower = ToLower(s);
  for (std::string_view p : kPlaceholders)
    if (lower.starts_with(p)) return {};
  return std::string(cut(s, kMaxBytes));
}

}  // namespace

std::string Hardware(std::string_view manufacturer, std::string_view product) {
  std::string m = clean(manufacturer);
  std::string p = clean(product);
  if (p.empty() || m.empty()) return p;
  if (ToLower(p).starts_with(ToLower(m))) return p;
  return m + " " + p;
}

}  // namespace bm::goldsrc
