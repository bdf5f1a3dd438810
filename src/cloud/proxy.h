#pragma once
// Which proxy a request goes through, by the environment's usual variables:
// HTTPS_PROXY for https URLs, HTTP_PROXY for http URLs (or their lower-case
// forms), except for the hosts that NO_PROXY names. A request to localhost or
// to a loopback address never goes through a proxy.

#include <string>
#include <string_view>

namespace bm::cloud::http {

struct ProxyConfig {
  std::string https;     // HTTPS_PROXY
  std::string http;      // HTTP_PROXY
  std::string no_proxy;  // NO_PROXY: "*", or a comma-separated list of host names
                         // (also matching their subdomains; a leading "." or "*."
                         // matches only those), IP addresses and CIDR ranges, each
                         // optionally with ":port"

  static ProxyConfig FromEnvironment();

  // The proxy for a request to scheme://host:port (host without brackets), or
  // empty for none.
  std::string For(std::string_view scheme, std::string_view host, int port) const;
};

}  // namespace bm::cloud::http
