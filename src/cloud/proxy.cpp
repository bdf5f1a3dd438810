#include "cloud/proxy.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/text.h"
#include "winsys/env.h"

namespace bm::cloud::http {

namespace {

using Address = std::vector<uint8_t>;  // 4 bytes for IPv4, 16 for IPv6

std::string fromEnv(std::string_view upper, std::string_view lower) {
  std::string value = winsys::Getenv(upper);
  return value.empty() ? winsys::Getenv(lower) : value;
}

// An IP address in its usual text form; an IPv4-mapped IPv6 address counts as
// the IPv4 address.
std::optional<Address> parseIP(std::string_view text) {
  // Only such characters, so that a host name that begins with digits and
  // dots is not read as the address it begins with.
  const bool v6 = text.find(':') != std::string_view::npos;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || c == '.' ||
              (v6 && (c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return std::nullopt;
  }
  // Without a colon exactly three dots are required, so a short form such as "10.1" is treated as
  // a name.
  if (!v6 && std::count(text.begin(), text.end(), '.') != 3) return std::nullopt;
  ASN1_OCTET_STRING* parsed = a2i_IPADDRESS(std::string(text).c_str());
  if (!parsed) return std::nullopt;
  const uint8_t* data = ASN1_STRING_get0_data(parsed);
  // Copied out because the bytes belong to parsed, which is freed next.
  Address a(data, data + ASN1_STRING_length(parsed));
  ASN1_OCTET_STRING_free(parsed);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.size() == 16 && std::equal(a.begin(), a.begin() + 12, kMapped))
    a.erase(a.begin(), a.begin() + 12);
  return a;
}

bool loopback(const Address& a) {
  if (a.size() == 4) return a[0] == 127;
  return std::all_of(a.begin(), a.end() - 1, [](uint8_t b) { return b == 0; }) && a.back() == 1;
}

// "10.0.0.0/8", "fd00::/8".
bool inRange(const Address& ip, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  auto base = parseIP(cidr.substr(0, slash));
  std::string_view len_text = cidr.substr(slash + 1);
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), bits);
  // The base is tested before it is dereferenced, and the limit on bits keeps the loop's index
  // inside both addresses: "/33" on four bytes would read a fifth.
  if (!base || base->size() != ip.size() || ec != std::errc() ||
      end != len_text.data() + len_text.size() || bits > ip.size() * 8)
    return false;
  for (unsigned i = 0; i < bits; i++) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((ip[i / 8] & mask) != ((*base)[i / 8] & mask)) return false;
  }
  return true;
}

// Splits "name:port" and "[v6]:port"; a bare IPv6 address has no port.
std::pair<std::string_view, std::string_view> splitPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return {entry, {}};
    std::string_view rest = entry.substr(close + 1);
    return {entry.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : rest};
  }
  const size_t colon = entry.find(':');
  // A second colon marks a bare IPv6 address, whose last group must not be taken for a port.
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
    return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool matches(std::string_view entry, const std::string& host, const std::optional<Address>& ip,
             int port) {
  if (entry == "*") return true;
  // Ranges go first and whole, before anything is split at a colon, which an IPv6 range contains.
  if (entry.find('/') != std::string_view::npos) return ip && inRange(*ip, entry);
  auto [name, entry_port] = splitPort(entry);
  if (!entry_port.empty() && entry_port != std::to_string(port)) return false;
  // An entry that is an address is settled here and never reaches the suffix rules for names.
  if (auto entry_ip = parseIP(name)) return ip && *entry_ip == *ip;
  // "*.site.example" becomes ".site.example", which matches subdomains but not site.example
  // itself.
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.empty()) return false;
  if (name.starts_with('.')) return host.ends_with(name);
  // The byte before the suffix must be a dot: "othersite.example" ends with "site.example", but
  // byte 17 - 12 - 1 = 4 is 'r'. Equality is tested first, so that index cannot fall below zero.
  return host == name || (host.ends_with(name) && host[host.size() - name.size() - 1] == '.');
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig{fromEnv("HTTPS_PROXY", "https_proxy"), fromEnv("HTTP_PROXY", "http_proxy"),
                     fromEnv("NO_PROXY", "no_proxy")};
}

std::string ProxyConfig::For(std::string_view scheme, std::string_view host, int port) const {
  std::string_view proxy;
  if (scheme == "https") proxy = https;
  if (scheme == "http") proxy = http;
  // No proxy is set for the scheme, or the scheme is neither http nor https.
  if (proxy.empty()) return {};
  const std::string name = ToLower(host);
  if (name == "localhost") return {};
  const std::optional<Address> ip = parseIP(name);
  if (ip && loopback(*ip)) return {};
  std::string_view list = no_proxy;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string entry = ToLower(TrimSpace(list.substr(0, comma)));
    // The last entry needs its own case: npos + 1 wraps to 0 and would start the list again
    // without end.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && matches(entry, name, ip, port)) return {};
  }
  return std::string(proxy);
}

}  // namespace bm::cloud::http
