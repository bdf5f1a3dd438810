/*
 * Checks the joined hardware name through Hardware alone, first with a table of field pairs and
 * then at the length limit. White space, placeholders and cutting are thus seen only by their
 * effect on the result.
 */
#include "goldsrc/hardware.h"

#include <gtest/gtest.h>

#include <string>

namespace bm::goldsrc {
namespace {

struct Case {
  std::string manufacturer;
  std::string product;
  std::string want;
};

TEST(GoldsrcHardware, Names) {
  // Placeholders are compared as prefixes, without regard to case, so "OEM Board" and "Unknownium
  // 3000" count as unfilled products and leave the name empty. An unfilled manufacturer only drops
  // out.
  const Case cases[] = {
      {"To Be Filled By O.E.M.", "To Be Filled By O.E.M.", ""},
      {"System manufacturer", "X570 AORUS ELITE", "X570 AORUS ELITE"},
      {"Dell Inc.", "XPS 13 9310", "Dell Inc. XPS 13 9310"},
      {"  HP \t", "HP   ProBook \t 450", "HP ProBook 450"},
      {"HP", "HP EliteBook 840 G8", "HP EliteBook 840 G8"},
      {"hp", "HP EliteBook 840 G8", "HP EliteBook 840 G8"},
      {"LENOVO", "20XW0026GE", "LENOVO 20XW0026GE"},
      {"LENOVO", "OEM Board", ""},
      {"LENOVO", "None Such", ""},
      {"LENOVO", "", ""},
      {"LENOVO", " \t\r\n", ""},
      {"", "Surface Pro 9", "Surface Pro 9"},
      {"Default string", "Default string", ""},
      {"N/A", "B550M DS3H", "B550M DS3H"},
      {"Micro-Star International Co., Ltd.", "System Product Name", ""},
      {"ASUS", "NOT SPECIFIED", ""},
      {"Acme", "Unknownium 3000", ""},
      // No-break spaces and other Unicode blanks count as white space.
      {"Acme\xc2\xa0\xc2\xa0"
       "Corp",
       "\xe2\x80\x83Rocket\xe3\x80\x80X", "Acme Corp Rocket X"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Hardware(c.manufacturer, c.product), c.want) << c.manufacturer << " / " << c.product;
}

TEST(GoldsrcHardware, CutsEachFieldToOneHundredBytes) {
  std::string ascii(120, 'x');
  EXPECT_EQ(Hardware("", ascii), std::string(100, 'x'));
  // Each field is cut before the two are joined, so the whole name may exceed the limit: here it
  // has 104 bytes.
  EXPECT_EQ(Hardware(ascii, "Pro"), std::string(100, 'x') + " Pro");

  // A character that straddles byte 100 is left out whole, never split.
  std::string accented = std::string(99, 'a') + "\xc3\xa9" + "tail";
  // The character fills bytes 99 and 100; byte 100 is a continuation byte, so the cut steps back
  // to 99.
  EXPECT_EQ(Hardware("", accented), std::string(99, 'a'));
  std::string emoji = std::string(98, 'a') + "\xf0\x9f\x98\x80" + "tail";
  // Four bytes from 98 to 101: the cut steps back twice, from 100 to 98.
  EXPECT_EQ(Hardware("", emoji), std::string(98, 'a'));
  std::string exact = std::string(98, 'a') + "\xc3\xa9" + "tail";
  // This character ends exactly at the limit, so nothing is lost.
  EXPECT_EQ(Hardware("", exact), exact.substr(0, 100));
}

}  // namespace
}  // namespace bm::goldsrc
