#include "diag/cap.h"

#include <gtest/gtest.h>

namespace bm::diag {
namespace {

TEST(DiagCap, ShortTextsStayWhole) {
  for (const std::string& text : {std::string(), std::string("a\nb"), std::string(100, 'x')}) {
    Capped c = Cap(text, 100);
    EXPECT_EQ(c.text, text);
    EXPECT_FALSE(c.cut);
  }
}

TEST(DiagCap, LongAnswerStartsAtAWholeLine) {
  const size_t limit = 1047552;
  // Lines of 99 bytes and a line feed: the tail starts inside a line.
  std::string text;
  while (text.size() < 2000000) text += std::string(99, 'a' + text.size() / 100 % 26) + "\n";
  Capped c = Cap(text, limit);
  EXPECT_TRUE(c.cut);
  EXPECT_LE(c.text.size(), limit);
  EXPECT_GT(c.text.size(), limit - 100);
  const size_t start = text.size() - limit;
  const size_t lf = text.find('\n', start);
  EXPECT_EQ(c.text, text.substr(lf + 1));
}

TEST(DiagCap, LineFeedMustBeEarlyInTheTail) {
  struct Case {
    size_t lf;  // offset of the only line feed in a tail of 5000 bytes
    size_t want_size;
  };
  const Case cases[] = {
      {0, 4999},
      {4095, 904},   // the last byte that is searched
      {4096, 5000},  // too far in: the tail is kept whole
      {4999, 5000},
  };
  for (const Case& c : cases) {
    std::string tail(5000, 't');
    tail[c.lf] = '\n';
    Capped got = Cap(std::string(300, 'h') + tail, 5000);
    EXPECT_TRUE(got.cut);
    EXPECT_EQ(got.text.size(), c.want_size) << c.lf;
    EXPECT_EQ(got.text, tail.substr(tail.size() - c.want_size)) << c.lf;
  }
  EXPECT_EQ(Cap("abc\n", 0).text, "");
  EXPECT_TRUE(Cap("abc\n", 0).cut);
  EXPECT_EQ(Cap("abc\ndef", 4).text, "def");
}

}  // namespace
}  // namespace bm::diag
