/*
 * Checks the INF parser on short texts built in place: how lines are filed under sections, how
 * continued and overlong lines are treated, how string references expand and how lists split.
 * Parser tests read the kv and lines maps directly, while the expansion tests go through parseINF
 * first, so they also depend on how it stores the string sections.
 */
#include "inventory/inf_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm::inventory {
namespace {

using Lines = std::vector<std::string>;

// Both duplicates of Class stay in lines, but kv keeps the first, Net. CopyFiles has no "=", so it
// appears in lines alone, and " = no key" is stored under the empty key.
TEST(InventoryParse, SectionsKeysAndComments) {
  infFile f = parseINF(
      "Stray = before any section\r\n"
      "[ Version ]\r\n"
      "Class = Net ; network adapters\r\n"
      "CLASS = Display\r\n"
      "Provider = \"a;b\" ; the quotes hide the first semicolon\r\n"
      "Odd = \"x\";y\r\n"
      "  ; only a comment\r\n"
      "CopyFiles\r\n"
      "[]\r\n"
      "Lost = in a nameless section\r\n"
      "[VERSION]\r\n"
      "Extra = continues the same section\r\n"
      " = no key\r\n"
      "[Empty]\r\n");
  EXPECT_EQ(f.lines["version"],
            (Lines{"Class = Net", "CLASS = Display", "Provider = \"a;b\"", "Odd = \"x\"",
                   "CopyFiles", "Extra = continues the same section", "= no key"}));
  // Values keep their quotes at this stage; expand is what removes them.
  EXPECT_EQ(f.kv["version"],
            (std::map<std::string, std::string>{{"class", "Net"},
                                                {"provider", "\"a;b\""},
                                                {"odd", "\"x\""},
                                                {"extra", "continues the same section"},
                                                {"", "no key"}}));
  EXPECT_EQ(f.expand(f.kv["version"]["provider"]), "a;b");
  EXPECT_EQ(f.kv.size(), 2u);  // version and empty; nothing for the stray lines
  EXPECT_TRUE(f.lines.at("empty").empty());
}

TEST(InventoryParse, LineContinuations) {
  infFile f = parseINF(
      "[Version]\n"
      "Provider = Contoso \\\n"
      "    Devices\\ ; a comment does not stop the continuation\n"
      "  Inc.\n"
      "Class = \\\n"
      "\n"
      "AddReg = A,\\\n"
      "  B\n"
      "Tail = never finished\\");
  // Blanks before a backslash survive and the next line's indent does not: "Contoso " and
  // "Devices" join with a space between them, "Devices" and "Inc." without one.
  EXPECT_EQ(f.kv["version"]["provider"], "Contoso DevicesInc.");
  EXPECT_EQ(f.kv["version"]["class"], "");  // an empty line ends it
  EXPECT_EQ(f.kv["version"]["addreg"], "A,B");
  // Provider, Class and AddReg, each counted once however many physical lines it took.
  EXPECT_EQ(f.lines["version"].size(), 3u);  // the unfinished last line is dropped
}

TEST(InventoryParse, LongLineStopsReading) {
  const std::string head = "[Version]\nClass = Net\n";
  const std::string tail = "\nProvider = After\n";
  struct Case {
    // With its line feed, a line of kMaxLine - 1 bytes fills the limit exactly; one byte more ends
    // the reading.
    size_t length;  // of the long line, without its line feed
    bool kept;
  } cases[] = {{kMaxLine - 1, true}, {kMaxLine, false}, {2 * kMaxLine, false}};
  for (const Case& c : cases) {
    // The prefix "Long = " is 7 bytes, so the whole line has c.length bytes.
    std::string longLine = "Long = " + std::string(c.length - 7, 'x');
    for (std::string_view eol : {"\n", "\r\n"}) {
      // A carriage return counts toward the line.
      bool kept = c.kept && eol == "\n";
      // The longest accepted line becomes one byte too long when "\r\n" ends it.
      infFile f = parseINF(head + longLine + std::string(eol) + tail);
      EXPECT_EQ(f.kv["version"]["class"], "Net");
      EXPECT_EQ(f.kv["version"].count("long"), kept ? 1u : 0u) << c.length;
      // Provider follows the long line, so its absence shows that reading stopped there rather
      // than skipping one line.
      EXPECT_EQ(f.kv["version"].count("provider"), kept ? 1u : 0u) << c.length;
    }
  }
  // The same holds for a last line without a line feed.
  EXPECT_EQ(parseINF(head + std::string(kMaxLine - 1, 'x')).lines["version"].size(), 2u);
  // Only "Class = Net" is left; the case above has the long line as its second.
  EXPECT_EQ(parseINF(head + std::string(kMaxLine, 'x')).lines["version"].size(), 1u);
}

// The sections often stand in the opposite order to their precedence, so a lookup that followed
// file order would fail. Among other localized sections the lower name wins: 0407 comes before
// 0c0a.
TEST(InventoryExpand, StringReferences) {
  struct Case {
    const char* name;
    const char* strings;  // sections holding the strings
    const char* value;
    const char* expanded;
  } cases[] = {
      {"quoted string", "[Strings]\nINTEL = \"Intel Corporation\"", "%INTEL%", "Intel Corporation"},
      {"any letter case", "[STRINGS]\nintel = Intel", "  %Intel%  ", "Intel"},
      {"only a localized section", "[Strings.0407]\nIntel = Intel GmbH", "%INTEL%", "Intel GmbH"},
      {"none holds it", "[Other]\nIntel = x", "%INTEL%", ""},
      {"Strings before 0409",
       "[Strings.0409]\nA = us\n[Strings]\nA = plain\n[Strings.0407]\nA = de", "%a%", "plain"},
      {"0409 before others", "[Strings.0407]\nA = de\n[Strings.0409]\nA = us", "%a%", "us"},
      {"a localized section by name", "[Strings.0C0A]\nA = es\n[strings.0407]\nA = de", "%a%",
       "de"},
      {"a bare Strings. prefix counts", "[Strings.]\nA = dot", "%a%", "dot"},
      {"percent pairs", "[Strings]\nA = x", "100%% %a%%%", "100% x%"},
      {"a lone percent stays", "[Strings]\nA = x", "50% off", "50% off"},
      {"text around references", "[Strings]\nA = \"\"x\"\"\nB = y", "(%a%-%b%) %none%!", "(x-y) !"},
      {"no second pass", "[Strings]\nA = \"%b%\"\nB = y", "%a%", "%b%"},
      {"quotes and blanks of the whole", "[Strings]\nA = \" x \"", "\"%a%\"", "x"},
  };
  // The case name is printed on failure, since all cases share this line.
  for (const Case& c : cases) EXPECT_EQ(parseINF(c.strings).expand(c.value), c.expanded) << c.name;
}

// One long string named over and over would otherwise grow without bound.
TEST(InventoryExpand, ResultIsNoLongerThanALine) {
  // The 16 bytes of slack leave room for "big = " and the line feed, so that the parser accepts
  // the line.
  std::string big(kMaxLine - 16, 'x');
  std::string refs;
  for (int i = 0; i < 100000; i++) refs += "%big%";
  infFile f = parseINF("[Strings]\nbig = " + big + "\n");
  std::string out = f.expand(refs);
  // The first reference adds kMaxLine - 16 bytes and the second is cut to 16, which fills the
  // result exactly and ends the loop.
  EXPECT_EQ(out.size(), kMaxLine);
  EXPECT_EQ(out.find_first_not_of('x'), std::string::npos);
}

// A dot is no separator, so NTamd64.10.0 stays one item.
TEST(InventorySplitList, TrimsAndDropsEmptyItems) {
  EXPECT_EQ(splitList(" Intel , NTamd64.10.0,,  ,NTamd64 "),
            (Lines{"Intel", "NTamd64.10.0", "NTamd64"}));
  // Empty text still makes one pass through the loop, whose empty item is dropped.
  EXPECT_EQ(splitList(""), Lines{});
  EXPECT_EQ(splitList(" , ,"), Lines{});
}

}  // namespace
}  // namespace bm::inventory
