#include "base/text.h"

#include <algorithm>

#include <fmt/format.h>

namespace bm {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string Tail(std::string_view output) {
  std::string_view s = TrimSpace(output);
  constexpr size_t kKeep = 600;
  if (s.size() <= kKeep) return std::string(s);
  // The limit counts bytes after trimming, and the ellipsis adds three more in UTF-8, so a result
  // can reach 603 bytes.
  return "…" + std::string(s.substr(s.size() - kKeep));
}

double Speed(int64_t bytes, std::chrono::nanoseconds elapsed) {
  double secs = std::chrono::duration<double>(elapsed).count();
  // Zero or negative time gives 0 instead of an infinite or negative rate.
  if (secs <= 0) return 0;
  return static_cast<double>(bytes) / 1048576.0 / secs;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters keeps the length, so texts of different size cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// pos must lie inside s, because the first byte is read without a check; cont checks the bounds
// for the bytes after it.
char32_t DecodeRune(std::string_view s, size_t pos, size_t& len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  auto cont = [&](size_t i) { return pos + i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  // Lead bytes c0 and c1 are left out since they could just encode values below 0x80, which take
  // one byte. For c3 a9 the result is 3 << 6 | 0x29 = 0xe9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    len = 2;
    return (c & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Refuses values that fit a shorter form, and surrogates. len is still 1 then, so the caller
    // meets the remaining bytes one by one: ed a0 80 yields three U+FFFD.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      len = 3;
      return r;
    }
    return 0xFFFD;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      len = 4;
      return r;
    }
  }
  return 0xFFFD;
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Shifts bind tighter than |, so the marker bits are added last. U+20AC gives e2 82 ac.
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Runes that Go does not print as themselves: controls, format characters,
// private use, and every space but the ASCII one.
bool printable(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x0600 && r <= 0x0605) || (r >= 0x2000 && r <= 0x200F)) return false;
  if ((r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // The mask ignores the lowest bit, so this matches the last two code points of each plane, such
  // as U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    // A U+FFFD really present in the text has length 3 and is printed as itself; a bad byte has
    // length 1 and is shown in hex.
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          else if (r < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          else
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
    i += len;
  }
  return out + "\"";
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros cut, as Go does.
std::string fraction(uint64_t v, int prec) {
  std::string digits;
  bool any = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    any = any || digit != 0;
    // Digits arrive from the right, and zeros are dropped until the first other digit: 1500 with
    // prec 3 keeps just the 5 and leaves v = 1, giving "1.5".
    if (any) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!digits.empty()) out += "." + digits;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating as unsigned also works for the lowest int64_t, whose magnitude does not fit the
  // signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1000000)
      out = fraction(u, 3) + "µs";
    else
      out = fraction(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000ULL, nanos = u % 1000000000ULL;
    // Seconds within the minute and nanoseconds form one number. For 3723.5 s that is 3500000000,
    // giving "3.5s"; the remaining 62 minutes become "2m" and "1h" in front.
    out = fraction(secs % 60 * 1000000000ULL + nanos, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace bm
