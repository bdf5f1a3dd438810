/*
 * Feeds byte strings to decodeText and compares the UTF-8 that comes back, first from a table of
 * small inputs, then from a stored file beside its expected reading. The table has inputs for each
 * branch of the decoder: the two byte-order marks, the zero second byte, well-formed UTF-8, and
 * Windows-1252 as the fallback.
 */
#include "inventory/decode.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace bm::inventory {
namespace {

using namespace std::string_literals;

// The bytes ED A0 80 fail isUTF8, so each is read alone: ED and A0 keep their Latin-1 values and
// 80 becomes 0x20AC.
TEST(InventoryDecode, Encodings) {
  struct Case {
    const char* name;
    // Values with zero bytes need the s suffix, since a plain literal would be cut at its first
    // zero.
    std::string bytes, text;
  } cases[] = {
      {"UTF-16LE with mark", "\xFF\xFE[\0V\0\xE9\0"s, "[V\u00e9"},
      {"UTF-16LE without mark", "[\0V\0\xE9\0"s, "[V\u00e9"},
      {"UTF-16LE odd last byte",
       "\xFF\xFE"
       "a\0b"s,
       "a"},
      {"UTF-16LE pair and lone halves", "\xFF\xFE=\xD8\0\xDE\0\xD8x\0\0\xDC"s,
       "\U0001F600\uFFFDx\uFFFD"},
      {"mark alone", "\xFF\xFE", ""},
      {"UTF-8 with mark",
       "\xEF\xBB\xBF"
       "Caf\xC3\xA9",
       "Caf\u00e9"},
      {"UTF-8 with mark, kept as it is", "\xEF\xBB\xBF\xE9", "\xE9"},
      {"UTF-8", "Caf\xC3\xA9 \xE2\x84\xA2", "Caf\u00e9 \u2122"},
      {"Windows-1252", "Caf\xE9 \x99 \x80", "Caf\u00e9 \u2122 \u20ac"},
      {"undefined Windows-1252 bytes", "\x81\x8D\x8F\x90\x9D", "\u0081\u008d\u008f\u0090\u009d"},
      {"overlong UTF-8 is not UTF-8", "\xC0\xAF", "\u00c0\u00af"},
      {"encoded surrogate is not UTF-8", "\xED\xA0\x80", "\u00ed\u00a0\u20ac"},
      {"big-endian UTF-16 is not recognised", "\xFE\xFF\0["s, "\u00fe\u00ff\0["s},
      {"leading zero byte is not UTF-16", "\0[\0"s, "\0[\0"s},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeText(c.bytes), c.text) << c.name;
}

// Every byte that Windows-1252 defines above 0x7F, against iconv's reading of
// the same file.
TEST(InventoryDecode, Windows1252MatchesIconv) {
  std::string bytes =
      testing::ReadFile(testing::SourcePath("src/inventory/testdata/cp1252-high.bin"));
  // The 128 bytes from 0x80 to 0xFF, less the five undefined ones.
  ASSERT_EQ(bytes.size(), 123u);
  // Well-formed UTF-8 would come back unchanged and never reach the kC1 table.
  EXPECT_FALSE(isUTF8(bytes));
  EXPECT_EQ(decodeText(bytes),
            testing::ReadFile(testing::SourcePath("src/inventory/testdata/cp1252-high.utf8")));
}

}  // namespace
}  // namespace bm::inventory
