/*
 * Checks rebase against a table of base, status and expected result, covering both addresses that
 * are moved onto the base and those that come back unchanged.
 */
#include "agent/url.h"

#include <gtest/gtest.h>

namespace bm::agent {
namespace {

// A trailing "/" on the base is dropped, so the path's own slash is not doubled, and the empty
// query in "/p?" loses its "?". Among the unchanged ones, "mailto:" and "pc/dev-1" have paths
// without a leading "/", a bare host has no path, and "%zz", a lone "%", a port in letters, a line
// break and a missing scheme do not parse.
TEST(Rebase, Cases) {
  struct Case {
    const char *base, *status, *want;
  } cases[] = {
      // Another host: only the path, query and fragment are kept.
      {"https://portal.example", "https://10.0.0.5:8443/pc/dev-1?tab=2#top",
       "https://portal.example/pc/dev-1?tab=2#top"},
      {"https://portal.example/", "http://user:pw@old.example/pc/dev-1",
       "https://portal.example/pc/dev-1"},
      {"http://127.0.0.1:8080", "/pc/dev-1", "http://127.0.0.1:8080/pc/dev-1"},
      {"https://portal.example", "https://[::1]:99/p?", "https://portal.example/p"},
      {"https://portal.example", "//cdn.example/a%20b", "https://portal.example/a%20b"},
      // Passed through unchanged.
      {"https://portal.example", "", ""},
      {"", "https://old.example/pc/1", "https://old.example/pc/1"},
      {"https://portal.example", "pc/dev-1", "pc/dev-1"},
      {"https://portal.example", "https://old.example", "https://old.example"},
      {"https://portal.example", "mailto:help@old.example", "mailto:help@old.example"},
      {"https://portal.example", "https://old.example/%zz", "https://old.example/%zz"},
      {"https://portal.example", "https://old.example/a#%", "https://old.example/a#%"},
      {"https://portal.example", "https://old.example:port/a", "https://old.example:port/a"},
      {"https://portal.example", "https://old.example/a\nb", "https://old.example/a\nb"},
      {"https://portal.example", "://old.example/a", "://old.example/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(rebase(c.base, c.status), c.want) << c.status;
}

}  // namespace
}  // namespace bm::agent
