/*
 * Feeds hand-written documents to Parse and compares the resulting Element tree, or the exact
 * error text, with what is expected. The earlier tests cover accepted input: how names, attribute
 * values and text come out, that escaped text survives reading, lookup by local name, and the
 * depth limit. The last test is a table of refused documents, each paired with its full message,
 * so a reworded message or a changed line number fails here too. The tests share no state.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace bm::xml {
namespace {

// One document carries a byte-order mark, CRLF line ends, both quote styles, blanks around an
// equals sign and before the end of the closing tag, and a processing instruction after the root.
// All of these must be accepted together.
TEST(XMLTest, ReadsElementsAttributesAndText) {
  auto root = Parse(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone='yes'?>\r\n"
      "<!-- exported -->\n"
      "<p:WLANProfile xmlns:p=\"urn:x\" a = 'x&amp;y' b=\"line\r\nnext&#10;end\">\r\n"
      "  <name>caf\xC3\xA9 &lt;&#x1F600;&#233;&gt; &quot;&apos;</name>\r\n"
      "  <?note keep going?><empty/><n><![CDATA[<raw> & ]] \r\n]]>tail</n>\n"
      "</p:WLANProfile >\n<?after x?>\n");
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->Name, "p:WLANProfile");
  EXPECT_EQ(root->LocalName(), "WLANProfile");
  ASSERT_EQ(root->Attributes.size(), 3u);
  EXPECT_EQ(root->Attributes[0].Name, "xmlns:p");
  EXPECT_EQ(root->Attributes[1].Value, "x&y");
  // Literal line ends become blanks, a character reference stays a line end.
  EXPECT_EQ(root->Attributes[2].Value, "line next\nend");
  // The processing instruction between the children makes no Element, so only name, empty and n
  // count.
  ASSERT_EQ(root->Children.size(), 3u);
  // The reference to hexadecimal 1F600 becomes the four UTF-8 bytes F0 9F 98 80, and decimal 233
  // becomes C3 A9, the same bytes as the letter written literally earlier in the text.
  EXPECT_EQ(root->Children[0].Text, "caf\xC3\xA9 <\xF0\x9F\x98\x80\xC3\xA9> \"'");
  EXPECT_EQ(root->Children[1].Name, "empty");
  EXPECT_TRUE(root->Children[1].Children.empty());
  // "]]" ends a CDATA section only with ">" right behind it, so the pair followed by a blank
  // stays. The CRLF becomes "\n", and the text after the section joins the same string.
  EXPECT_EQ(root->Children[2].Text, "<raw> & ]] \ntail");
  // The root's own text is the line end and two blanks before name, the same before the processing
  // instruction, and the line end after n. The text of its children is not part of it.
  EXPECT_EQ(root->Text, "\n  \n  \n");
}

TEST(XMLTest, EscapedTextReadsBackUnchanged) {
  // Written literally, the CRLF would be read back as a single "\n" in text, and in an attribute
  // value the line end and the tab would turn into blanks. Only references bring them back
  // unchanged.
  const std::string text = "a<b>&\"c\"\r\n\tend";
  auto doc = xml::Parse("<r a=\"" + xml::Escape(text) + "\">" + xml::Escape(text) + "</r>");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->Text, text);
  EXPECT_EQ(doc->Attributes.at(0).Value, text);
}

TEST(XMLTest, FindsChildrenByLocalName) {
  // The prefix x is not declared anywhere, yet the document is accepted: names are compared as
  // spelled after the prefix, and namespaces are not resolved.
  auto root = Parse("<r xmlns='urn:a'><SSID>1</SSID><x:SSID>2</x:SSID><SSIDs>3</SSIDs></r>");
  ASSERT_TRUE(root) << root.error().text();
  auto found = root->ChildrenNamed("SSID");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->Text, "1");
  EXPECT_EQ(found[1]->Text, "2");
  // Letter case counts, and the whole local name must match, which is why SSIDs was not among the
  // two found above.
  EXPECT_TRUE(root->ChildrenNamed("ssid").empty());
}

TEST(XMLTest, NestsToTheLimit) {
  std::string deep;
  // The outermost element is level 1, so kMaxDepth nested tags reach the limit exactly.
  for (size_t i = 0; i < kMaxDepth; i++) deep += "<a>";
  for (size_t i = 0; i < kMaxDepth; i++) deep += "</a>";
  auto root = Parse(deep);
  ASSERT_TRUE(root) << root.error().text();
  size_t depth = 1;
  // Follows the first child down from the root, counting the root as 1, to show that no level was
  // dropped.
  for (const Element* e = &*root; !e->Children.empty(); e = &e->Children[0]) depth++;
  EXPECT_EQ(depth, kMaxDepth);

  // One more element around the same document makes 257 levels. The expected message spells out
  // 256, so it has to change along with kMaxDepth.
  auto deeper = Parse("<a>" + deep + "</a>");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().text(), "xml: line 1: elements nest deeper than 256");
}

TEST(XMLTest, RefusesDocumentsThatAreNotWellFormed) {
  struct Case {
    // A std::string rather than a C string, because the UTF-16 case holds zero bytes and needs its
    // explicit length of 8.
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"", "xml: line 1: no root element"},
      {"  \n<!-- only -->", "xml: line 2: no root element"},
      {"x<a/>", "xml: line 1: text before the root element"},
      {"<a/>x", "xml: line 1: text after the root element"},
      {"<a/><b/>", "xml: line 1: a second root element"},
      {"<a>", "xml: line 1: unexpected end of the document"},
      {"<a>\n</b>", "xml: line 2: an end tag that does not match its start tag"},
      {"<a></a", "xml: line 1: unexpected end of the document"},
      {"<a b='1'c='2'/>", "xml: line 1: malformed attribute"},
      {"<a b='1' b='2'/>", "xml: line 1: attribute b repeated"},
      {"<a b/>", "xml: line 1: malformed attribute"},
      {"<a b=1/>", "xml: line 1: malformed attribute"},
      {"<a b='<'/>", "xml: line 1: \"<\" in an attribute value"},
      {"<a b='1", "xml: line 1: malformed attribute"},
      {"<a b='1'", "xml: line 1: unexpected end of the document"},
      {"<1a/>", "xml: line 1: unrecognised markup"},
      {"<a>&nbsp;</a>", "xml: line 1: unknown entity &nbsp;"},
      {"<a>&amp</a>", "xml: line 1: malformed entity reference"},
      {"<a>&#;</a>", "xml: line 1: malformed character reference"},
      {"<a>&#x41</a>", "xml: line 1: malformed character reference"},
      {"<a>&#X41;</a>", "xml: line 1: malformed character reference"},
      {"<a>&#0;</a>", "xml: line 1: character reference to a character not allowed"},
      {"<a>&#xD800;</a>", "xml: line 1: character reference to a character not allowed"},
      {"<a>&#99999999999999999999;</a>",
       "xml: line 1: character reference to a character not allowed"},
      {"<a>]]></a>", "xml: line 1: \"]]>\" in text"},
      {"<a><![CDATA[x</a>", "xml: line 1: malformed CDATA section"},
      {"<![CDATA[x]]><a/>", "xml: line 1: unexpected \"<!\""},
      {"<a><!-- a -- b --></a>", "xml: line 1: \"--\" inside a comment"},
      {"<a><!-- a</a>", "xml: line 1: malformed comment"},
      {"<a><?pi</a>", "xml: line 1: malformed processing instruction or XML declaration"},
      {"<a><?pi x</a>", "xml: line 1: unterminated processing instruction"},
      {"<a/><?xml version='1.0'?>", "xml: line 1: an XML declaration is allowed only at the start"},
      {" <?xml version='1.0'?><a/>",
       "xml: line 1: an XML declaration is allowed only at the start"},
      {"<?xml?><a/>", "xml: line 1: the XML declaration has no version"},
      {"<?xml encoding='UTF-8'?><a/>", "xml: line 1: unexpected encoding in the XML declaration"},
      {"<?xml version='1.0' standalone='yes' encoding='UTF-8'?><a/>",
       "xml: line 1: unexpected encoding in the XML declaration"},
      {"<?xml version='2.0'?><a/>", "xml: line 1: unknown XML version \"2.0\""},
      {"<?xml version='1'?><a/>", "xml: line 1: unknown XML version \"1\""},
      {"<?xml version='1.'?><a/>", "xml: line 1: unknown XML version \"1.\""},
      {"<?xml version='1.0' encoding='UTF-16'?><a/>",
       "xml: line 1: unsupported encoding \"UTF-16\""},
      {"<?xml version='1.0' standalone='maybe'?><a/>",
       "xml: line 1: standalone must be \"yes\" or \"no\", not \"maybe\""},
      {"<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>", "xml: line 1: DOCTYPE is not supported"},
      {"<a><!DOCTYPE a></a>", "xml: line 1: DOCTYPE is not supported"},
      {"<a><!ELEMENT a></a>", "xml: line 1: unrecognised markup"},
      // What pugixml lets through and the reader refuses itself.
      {"<a\xC3\x97/>", "xml: line 1: expected a name"},
      {"<a b\xC3\x97='1'/>", "xml: line 1: expected a name"},
      {"<a><?p\xC3\x97?></a>", "xml: line 1: expected a name"},
      {"<a><!-- a ---></a>", "xml: line 1: \"--\" inside a comment"},
      {"<?XML version='1.0'?><a/>", "xml: line 1: an XML declaration is allowed only at the start"},
      {"<a><?xml version='1.0'?></a>",
       "xml: line 1: malformed processing instruction or XML declaration"},
      {"<a>\r\n\rx&bad;</a>", "xml: line 3: unknown entity &bad;"},
      {"<a b='&nbsp;'/>", "xml: line 1: unknown entity &nbsp;"},
      {"<a b='&#x110000;'/>", "xml: line 1: character reference to a character not allowed"},
      {"<a/>\n\nx", "xml: line 3: text after the root element"},
      {"<a>x</a!", "xml: line 1: malformed end tag"},
      {"<a>\x01</a>", "xml: line 1: character U+0001 is not allowed"},
      {"<a>\xEF\xBF\xBE</a>", "xml: line 1: character U+FFFE is not allowed"},
      {"<a>\n\xC3(</a>", "xml: line 2: invalid UTF-8"},
      {"<a>\xED\xA0\x80</a>", "xml: line 1: invalid UTF-8"},                // an encoded surrogate
      {"<a>\xC0\xAF</a>", "xml: line 1: invalid UTF-8"},                    // an overlong form
      {std::string("\xFF\xFE<\0/\0>\0", 8), "xml: line 1: invalid UTF-8"},  // UTF-16
  };
  for (const Case& c : cases) {
    auto root = Parse(c.doc);
    // An accepted document ends the test here, since there would be no error to read; a wrong
    // message is only recorded and the loop goes on.
    ASSERT_FALSE(root) << c.doc;
    EXPECT_EQ(root.error().text(), c.error) << c.doc;
  }
}

}  // namespace
}  // namespace bm::xml
