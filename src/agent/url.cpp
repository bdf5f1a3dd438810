#include "agent/url.h"

#include <cctype>
#include <optional>

namespace bm::agent {

namespace {

struct URLParts {
  std::string_view path, query, fragment;
  bool has_query = false, has_fragment = false;
};

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every "%" starts a two-digit escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A port is empty or all digits.
bool validHost(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');  // an IPv6 address holds colons of its own
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && bracket > colon))
    return true;
  for (char c : authority.substr(colon + 1))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Splits a URL (absolute or relative) the way a lenient URL parser does; none
// for texts that such a parser refuses.
std::optional<URLParts> parse(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  URLParts u;
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = s.substr(hash + 1);
    u.has_fragment = true;
    s = s.substr(0, hash);
    if (!validEscapes(u.fragment)) return std::nullopt;
  }
  if (size_t q = s.find('?'); q != std::string_view::npos) {
    u.query = s.substr(q + 1);
    u.has_query = true;
    s = s.substr(0, q);
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  size_t i = 0;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.'))
    i++;
  if (i < s.size() && s[i] == ':') {
    if (i == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
    s.remove_prefix(i + 1);
  } else if (i == 0 && !s.empty() && s[0] == ':') {
    return std::nullopt;  // a scheme is missing before the colon
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t end = s.find('/');
    if (!validHost(s.substr(0, end))) return std::nullopt;
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  if (!validEscapes(s)) return std::nullopt;
  u.path = s;
  return u;
}

}  // namespace

std::string rebase(std::string_view base, std::string_view status) {
  if (base.empty() || status.empty()) return std::string(status);
  auto u = parse(status);
  if (!u || !u->path.starts_with('/')) return std::string(status);
  std::string out(base);
  if (out.ends_with('/')) out.pop_back();
  out += u->path;
  if (u->has_query && !u->query.empty()) out += "?" + std::string(u->query);
  if (u->has_fragment && !u->fragment.empty()) out += "#" + std::string(u->fragment);
  return out;
}

}  // namespace bm::agent
