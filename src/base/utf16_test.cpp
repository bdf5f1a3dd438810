/*
 * Checks the UTF-8 and UTF-16 conversions with tables of literal input and expected output.
 * Well-formed text is run through the four portable functions and must survive the way there and
 * back. Broken text is tried in one direction only, since a replacement character no longer tells
 * what it stood for. The wide forms are covered on Windows alone, where they exist.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

namespace bm {
namespace {

TEST(UTF16, BothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    // Built with an explicit length where it holds a zero byte, at which a plain literal would
    // end.
    std::string le;
  } cases[] = {
      {"", u"", ""},
      {"A", u"A", std::string("A\0", 2)},
      {"ä", u"\u00e4", std::string("\xe4\0", 2)},
      {"€", u"\u20ac", "\xac\x20"},
      {"\xef\xbf\xbd", u"\ufffd", "\xfd\xff"},  // a real U+FFFD stays one
      {"😀", u"\xd83d\xde00", std::string("\x3d\xd8\x00\xde", 4)},
      {"a😀b",
       u"a\xd83d\xde00"
       u"b",
       std::string("a\0\x3d\xd8\x00\xde"
                   "b\0",
                   8)},
      {"\U0010FFFF", u"\xdbff\xdfff", "\xff\xdb\xff\xdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToUTF16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(FromUTF16(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(ToUTF16LE(c.utf8), c.le) << c.utf8;
    EXPECT_EQ(FromUTF16LE(c.le), c.utf8) << c.utf8;
  }
}

// Each maximal start of a well-formed sequence becomes one U+FFFD.
TEST(UTF16, InvalidUTF8BecomesReplacementCharacters) {
  // A hex escape takes in the hex digits that follow it, so literals are split before letters such
  // as b.
  struct Case {
    std::string utf8;
    std::u16string want;
  } cases[] = {
      {"\xff", u"\ufffd"},
      {"\x80\xbf", u"\ufffd\ufffd"},
      {"a\xe2\x82"
       "b",
       u"a\ufffdb"},                                      // cut short
      {"\xf0\x9f\x98", u"\ufffd"},                        // cut short at the end
      {"\xc0\xaf", u"\ufffd\ufffd"},                      // overlong
      {"\xe0\x80\x80", u"\ufffd\ufffd\ufffd"},            // overlong
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},            // an encoded surrogate
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xf0\x9f\x98"
       "\xf0\x9f\x98\x80",
       u"\ufffd\xd83d\xde00"},
      // Unicode's own example of the recommended practice.
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
       u"a\ufffd\ufffd\ufffd"
       u"b\ufffd"
       u"c\ufffd\ufffd"
       u"d"},
  };
  // The message prints the wanted text, since the input itself is not valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(ToUTF16(c.utf8), c.want) << FromUTF16(c.want);
}

TEST(UTF16, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::u16string utf16;
    std::string want;
  } cases[] = {
      {u"\xd800", "\ufffd"},
      {u"\xdc00"
       u"a",
       "\ufffd"
       "a"},
      {u"a\xd83d", "a\ufffd"},
      {u"\xd83d"
       u"a",
       "\ufffd"
       "a"},
      {u"\xde00\xd83d", "\ufffd\ufffd"},   // the wrong way round
      {u"\xd83d\xd83d\xde00", "\ufffd😀"},  // a high one, then a pair
  };
  for (const auto& c : cases) EXPECT_EQ(FromUTF16(c.utf16), c.want) << c.want;
}

TEST(UTF16, OddLastByteIsDropped) {
  // Five bytes make 5 / 2 = 2 units, so the "!" is left over; a single byte makes none.
  EXPECT_EQ(FromUTF16LE(std::string("h\0i\0!", 5)), "hi");
  EXPECT_EQ(FromUTF16LE("x"), "");
}

#ifdef _WIN32
// wchar_t is 16 bits wide here, so the L literals hold a surrogate pair as two units.
TEST(UTF16, Wide) {
  EXPECT_EQ(ToWide("ä😀"), L"\u00e4\xd83d\xde00");
  EXPECT_EQ(FromWide(L"\u00e4\xd83d\xde00"), "ä😀");
  EXPECT_EQ(FromWide(L"\xd800"), "\ufffd");
}
#endif

}  // namespace
}  // namespace bm
