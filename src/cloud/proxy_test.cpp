/*
 * Checks the choice of proxy on configurations built from literals, so the process environment
 * plays no part. The tests go from the choice by scheme to the loopback exemption and then to a
 * table of exception entries. An empty answer stands for a direct connection.
 */
#include "cloud/proxy.h"

#include <gtest/gtest.h>

namespace bm::cloud::http {
namespace {

TEST(Proxy, ByScheme) {
  ProxyConfig config{"http://secure-proxy:3128", "http://plain-proxy:8080", ""};
  EXPECT_EQ(config.For("https", "site.example", 443), "http://secure-proxy:3128");
  EXPECT_EQ(config.For("http", "site.example", 80), "http://plain-proxy:8080");

  // Neither falls back on the other.
  EXPECT_EQ((ProxyConfig{"", "http://plain-proxy:8080", ""}).For("https", "site.example", 443), "");
  // The same in the other direction: an http request ignores the https proxy.
  EXPECT_EQ((ProxyConfig{"http://secure-proxy:3128", "", ""}).For("http", "site.example", 80), "");
}

TEST(Proxy, NeverForLoopback) {
  // The exception list is empty, so a direct answer can come only from the built-in exemption.
  ProxyConfig config{"http://proxy:1", "http://proxy:1", ""};
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.12.0.3", "::1",
                           "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(config.For("http", host, 80), "");
  }
  // Names that only look like it go through the proxy.
  for (const char* host : {"127.0.0.1.nip.example", "localhost.example", "128.0.0.1", "::2"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(config.For("http", host, 80), "http://proxy:1");
  }
}

TEST(Proxy, NoProxyList) {
  struct Case {
    const char* no_proxy;
    const char* host;
    int port;
    // True when the entry must exempt the host, so that the answer is empty.
    bool direct;
  };
  const Case cases[] = {
      {"*", "anything.example", 80, true},
      {"site.example", "site.example", 80, true},
      {"site.example", "www.site.example", 80, true},
      {"site.example", "othersite.example", 80, false},
      {"site.example", "site.example.net", 80, false},
      {".site.example", "www.site.example", 80, true},
      {".site.example", "site.example", 80, false},
      {"*.site.example", "www.site.example", 80, true},
      {"*.site.example", "site.example", 80, false},
      {"SITE.Example", "Site.EXAMPLE", 80, true},
      {" other.example , site.example ", "site.example", 80, true},
      {"other.example,,", "site.example", 80, false},
      {"site.example:8080", "site.example", 8080, true},
      {"site.example:8080", "site.example", 80, false},
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"10.1.2.3:80", "10.1.2.3", 80, true},
      {"10.1.2.3:80", "10.1.2.3", 443, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.0.0.0/8", "10.example", 80, false},
      {"192.168.4.0/23", "192.168.5.255", 80, true},
      {"192.168.4.0/23", "192.168.6.0", 80, false},
      {"fd00::/8", "fd12::1", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
      {"2001:db8::5", "2001:db8:0::5", 80, true},
      {"[2001:db8::5]:443", "2001:db8::5", 443, true},
      {"[2001:db8::5]:443", "2001:db8::5", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since all rows share one expectation.
    SCOPED_TRACE(::testing::Message() << c.no_proxy << " / " << c.host << ":" << c.port);
    // Both schemes get the same proxy, so the outcome turns on the entry, the host and the port
    // alone.
    ProxyConfig config{"http://proxy:1", "http://proxy:1", c.no_proxy};
    EXPECT_EQ(config.For("http", c.host, c.port), c.direct ? "" : "http://proxy:1");
  }
}

}  // namespace
}  // namespace bm::cloud::http
