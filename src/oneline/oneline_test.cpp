#include "oneline/oneline.h"

#include <gtest/gtest.h>

#include <string>

namespace bm::oneline {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(OnelineOf, RendersUnsafeCharacters) {
  const Case cases[] = {
      {"a\r\nb", "a\\r\\nb"},
      {"left\u200Eright", "left\\u200eright"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"del\x7f", "del\\u007f"},
      {"c1 \u0085 \u009f", "c1 \\u0085 \\u009f"},
      {"\u061C\u200F\u202A\u202E\u2066\u2069", "\\u061c\\u200f\\u202a\\u202e\\u2066\\u2069"},
      {"lines\u2028\u2029", "lines\\u2028\\u2029"},
      {"\uFEFFbom", "\\ufeffbom"},
      {"esc\x1b[31m", "esc\\u001b[31m"},
      // Once rebuilt, invalid bytes become U+FFFD; printable characters stay.
      {"caf\xc3\xa9 \xff\n", "caf\xc3\xa9 \xef\xbf\xbd\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Of(c.in), c.want) << c.in;
}

TEST(OnelineOf, KeepsSafeTextByteForByte) {
  const std::string cases[] = {
      "",
      "stick: copied 4.2 GB to E:\\",
      "caf\xc3\xa9 \xe2\x80\x8b \xe2\x80\xaf \xf0\x9f\x98\x80",  // é, U+200B, U+202F, emoji
      "broken \xff\xfe utf-8 \xc3",
      "\xe2\x80",  // a cut U+200E is no character at all
  };
  for (const auto& s : cases) EXPECT_EQ(Of(s), s);
}

}  // namespace
}  // namespace bm::oneline
