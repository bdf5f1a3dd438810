/*
 * Checks the JSON codec through Encode, EncodeIndent, Parse and Decode, using small records whose
 * Fields template serves writing and reading alike. The encoding tests compare the exact text, so
 * key order and spacing count as part of the result. The decoding tests mostly parse into a fresh
 * record; a few call Decode on a filled one to show which old values survive. Parse returns a
 * Result that holds a value on success, whereas Decode returns an Error that is true on failure,
 * hence the ASSERT_FALSE around its calls. Error texts are compared in full, with field path or
 * byte position.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace bm::json {
namespace {

// The name is written even when empty while a size of 0 disappears, so a default Inner encodes as
// {"name":""}. The records below nest it, list it and embed it, and their expected texts depend on
// this.
struct Inner {
  std::string Name;
  int64_t Size = 0;

  template <class V>
  void Fields(V& v) {
    v("name", Name);
    v("size", Size, IfEmpty);
  }
};

// Every field type, once always written and once left out when empty.
struct All {
  std::string Text;
  int64_t Number = 0;
  int Small = 0;
  bool Flag = false;
  Time At;
  Inner Nested;
  std::optional<Inner> Ref;
  std::vector<std::string> List;
  std::optional<std::vector<Inner>> MaybeList;
  std::map<std::string, std::string> Map;

  template <class V>
  void Fields(V& v) {
    v("text", Text);
    v("number", Number);
    v("small", Small);
    v("flag", Flag);
    v("at", At);
    v("nested", Nested);
    v("ref", Ref);
    v("list", List);
    v("maybeList", MaybeList);
    v("map", Map);
  }
};

// The same kinds of field as in All, apart from the plain nested record, but with a condition on
// each, so a default Sparse encodes as {}.
struct Sparse {
  std::string Text;
  int64_t Number = 0;
  bool Flag = false;
  Time At;
  std::optional<Inner> Ref;
  std::vector<std::string> List;
  std::optional<std::vector<std::string>> MaybeList;
  std::map<std::string, std::string> Map;

  template <class V>
  void Fields(V& v) {
    v("text", Text, IfEmpty);
    v("number", Number, IfEmpty);
    v("flag", Flag, IfEmpty);
    // The time is tested for being zero, which means year 1. The Unix epoch is not zero in that
    // sense and is written, as LeavesOutEmptyValues checks.
    v("at", At, IfZero);
    v("ref", Ref, IfEmpty);
    v("list", List, IfEmpty);
    v("maybeList", MaybeList, IfEmpty);
    v("map", Map, IfEmpty);
  }
};

struct Outer : Inner {
  std::string Extra;

  template <class V>
  void Fields(V& v) {
    v("extra", Extra);
    // The cast selects the Fields of Inner, which the one of Outer would otherwise hide. Embedding
    // comes after "extra", so the keys of the base follow it in the output.
    v.Embed(static_cast<Inner&>(*this));
  }
};

TEST(JsonEncode, NeverLeavesOutZeroValues) {
  // The missing "size" comes from the condition in Inner, not from All. An absent optional is
  // written as null, which keeps it apart from an empty list or map.
  EXPECT_EQ(Encode(All{}),
            R"({"text":"","number":0,"small":0,"flag":false,"at":"0001-01-01T00:00:00Z",)"
            R"("nested":{"name":""},"ref":null,"list":[],"maybeList":null,"map":{}})");
}

TEST(JsonEncode, WritesValuesInDeclarationOrder) {
  All a;
  a.Text = "hi \"you\"\n";
  // The lowest int64_t has no positive counterpart, so a writer that negated it before printing
  // the digits would overflow.
  a.Number = std::numeric_limits<int64_t>::min();
  a.Small = -7;
  a.Flag = true;
  // The clock time is local to the offset of 3600 seconds and is written unchanged with +01:00;
  // 250000000 nanoseconds shorten to .25.
  a.At = Time::FromCivil(2026, 12, 17, 4, 33, 17, 250000000, 3600);
  a.Nested = {"n", 5};
  a.Ref = Inner{"r", 0};
  a.List = {"a", "b"};
  // Makes the list present but empty, which must give [] where an absent one gives null.
  a.MaybeList.emplace();
  // std::map sorts its keys, so "a" is written before "z" despite the order given here.
  a.Map = {{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(Encode(a),
            R"({"text":"hi \"you\"\n","number":-9223372036854775808,"small":-7,"flag":true,)"
            R"("at":"2026-12-17T04:33:17.25+01:00","nested":{"name":"n","size":5},)"
            R"("ref":{"name":"r"},"list":["a","b"],"maybeList":[],"map":{"a":"2","z":"1"}})");
}

TEST(JsonEncode, LeavesOutEmptyValues) {
  EXPECT_EQ(Encode(Sparse{}), "{}");
  Sparse s;
  s.MaybeList.emplace();  // present but empty is empty too
  s.Ref = Inner{};        // a present record is not
  EXPECT_EQ(Encode(s), R"({"ref":{"name":""}})");

  s = {};
  s.Text = "t";
  s.Number = -1;
  s.Flag = true;
  s.At = Time::FromUnix(0);
  // A list holding one empty string has a size of 1 and so is not empty; the same goes for the map
  // with an empty value below.
  s.List = {""};
  s.MaybeList = std::vector<std::string>{"x"};
  s.Map = {{"k", ""}};
  EXPECT_EQ(Encode(s),
            R"({"text":"t","number":-1,"flag":true,"at":"1970-01-01T00:00:00Z","list":[""],)"
            R"("maybeList":["x"],"map":{"k":""}})");
}

TEST(JsonEncode, EmbeddedKeysSitAtTheSameLevel) {
  Outer o;
  o.Extra = "e";
  o.Name = "n";
  o.Size = 3;
  EXPECT_EQ(Encode(o), R"({"extra":"e","name":"n","size":3})");
  // The keys come in another order and one in another case, to show that embedded fields are
  // looked up like direct ones.
  auto back = Parse<Outer>(R"({"size":4,"NAME":"m","extra":"f"})");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Name, "m");
  EXPECT_EQ(back->Size, 4);
  EXPECT_EQ(back->Extra, "f");
}

TEST(JsonEncode, IndentsByTwoBlanks) {
  Sparse s;
  s.Text = "t";
  s.Ref = Inner{"r", 1};
  s.MaybeList = std::vector<std::string>{"a"};
  // Fields that are left out must leave no blank line and no stray comma behind, so the text jumps
  // straight from "text" to "ref" to "maybeList".
  EXPECT_EQ(EncodeIndent(s),
            "{\n"
            "  \"text\": \"t\",\n"
            "  \"ref\": {\n"
            "    \"name\": \"r\",\n"
            "    \"size\": 1\n"
            "  },\n"
            "  \"maybeList\": [\n"
            "    \"a\"\n"
            "  ]\n"
            "}");
}

TEST(JsonEncode, ReplacesInvalidUTF8) {
  Inner in;
  // The literal is split because a hex escape takes in each hex digit that follows: \xff directly
  // before b would be read as one escape too large for a char.
  in.Name =
      "a\xff"
      "b\xc3"
      "\xa9\xe2\x82";  // bad byte, é, cut-off sequence
  const std::string text = Encode(in);
  // The cut-off pair e2 82 becomes one U+FFFD (ef bf bd), not two, and the valid c3 a9 passes
  // through untouched.
  EXPECT_EQ(text,
            "{\"name\":\"a\xef\xbf\xbd"
            "b\xc3\xa9\xef\xbf\xbd\"}");
  // U+FFFD is valid UTF-8 itself, so reading the text back changes nothing further.
  auto back = Parse<Inner>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Name,
            "a\xef\xbf\xbd"
            "b\xc3\xa9\xef\xbf\xbd");
}

TEST(JsonDecode, RoundTripsEveryType) {
  All a;
  // The control character has to be escaped on writing, since the parser refuses a raw one, as
  // BadJSONIsAnError shows.
  a.Text = "line\t\x01 \xe2\x82\xac";
  a.Number = std::numeric_limits<int64_t>::max();
  a.Small = std::numeric_limits<int>::min();
  a.Flag = true;
  // The offset is a single signed number, so hours and minutes are both subtracted: -19800 seconds
  // is -05:30.
  a.At = Time::FromCivil(2026, 1, 2, 3, 4, 5, 123456789, -5 * 3600 - 30 * 60);
  a.Nested = {"n", -2};
  a.Ref = Inner{"r", 9};
  a.List = {"x", ""};
  a.MaybeList = std::vector<Inner>{{"m", 1}, {}};
  a.Map = {{"", "empty key"}, {"k", "v"}};
  const std::string text = Encode(a);
  auto back = Parse<All>(text);
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the encoded texts covers the whole record without needing an equality operator on
  // it.
  EXPECT_EQ(Encode(*back), text);
  EXPECT_EQ(back->At, a.At);
  // Checked separately, so that the test does not rely on == for times taking the offset into
  // account.
  EXPECT_EQ(back->At.Offset(), a.At.Offset());
  EXPECT_EQ(back->At.RFC3339(), "2026-01-02T03:04:05.123456789-05:30");
}

TEST(JsonDecode, MatchesKeysLikeTheWebsite) {
  struct Case {
    const char* text;
    const char* name;
    int64_t size;
  };
  // Where two spellings reach the same field, order alone decides: {"name":"b","Name":"a"} gives
  // "a" although the earlier key was the exact one.
  const Case cases[] = {
      {R"({"NAME":"a","Size":2})", "a", 2},
      {R"({"Name":"a","name":"b"})", "b", 0},  // later keys override
      {R"({"name":"b","Name":"a"})", "a", 0},
      {R"({"name":"a","name":"b"})", "b", 0},
      {R"({"nAmE":"a","NaMe":"b"})", "b", 0},              // later keys override
      {R"({"other":[1,{"x":null}],"name":"c"})", "c", 0},  // unknown keys ignored
      {R"({"name ":"x","nam":"y"})", "", 0},               // no near matches
      {R"({})", "", 0},                                    // missing keys stay zero
      {R"({"name":null,"size":null})", "", 0},             // null stays zero
      {"null", "", 0},
      {" \r\n\t{ \"name\" : \"sp\" } \n", "sp", 0},
  };
  for (const Case& c : cases) {
    auto r = Parse<Inner>(c.text);
    // Ends the test at the first text that is refused, as reading the value of a failed Result
    // would throw; the text is printed to identify the row.
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->Name, c.name) << c.text;
    EXPECT_EQ(r->Size, c.size) << c.text;
  }
}

// Keys that differ only in case: each goes to its own field, whatever the order.
struct TwoCases {
  std::string Lower, Upper;

  template <class V>
  void Fields(V& v) {
    v("id", Lower);
    v("ID", Upper);
  }
};

TEST(JsonDecode, ExactKeyIsPreferred) {
  // Both orders are tried because a lookup that ignored case and took the first fitting field
  // would send "ID" to Lower.
  for (const char* text : {R"({"ID":"U","id":"l"})", R"({"id":"l","ID":"U"})"}) {
    auto r = Parse<TwoCases>(text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Lower, "l") << text;
    EXPECT_EQ(r->Upper, "U") << text;
  }
  auto r = Parse<TwoCases>(R"({"Id":"first"})");  // otherwise the first field that fits
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Lower, "first");
  EXPECT_EQ(r->Upper, "");
}

TEST(JsonDecode, NullEmptiesListsMapsAndRecordsOnly) {
  All a;
  a.Text = "keep";
  a.Ref = Inner{"r", 1};
  a.List = {"x"};
  a.MaybeList.emplace();
  a.Map = {{"k", "v"}};
  // Null leaves the string alone, but makes the optionals absent and clears the containers.
  ASSERT_FALSE(Decode(R"({"text":null,"ref":null,"list":null,"maybeList":null,"map":null})", a));
  EXPECT_EQ(a.Text, "keep");
  EXPECT_FALSE(a.Ref);
  EXPECT_TRUE(a.List.empty());
  EXPECT_FALSE(a.MaybeList);
  EXPECT_TRUE(a.Map.empty());

  // The record is reused as the null pass left it: [] turns the absent list into a present, empty
  // one, and a null inside a map still creates its key, with an empty value.
  ASSERT_FALSE(Decode(R"({"maybeList":[],"map":{"a":null,"b":"B"}})", a));
  ASSERT_TRUE(a.MaybeList);
  EXPECT_TRUE(a.MaybeList->empty());
  EXPECT_EQ(a.Map, (std::map<std::string, std::string>{{"a", ""}, {"b", "B"}}));
}

TEST(JsonDecode, MergesIntoWhatIsThere) {
  All a;
  a.Ref = Inner{"r", 1};
  a.List = {"old", "older"};
  // "nested" occurs twice in different case. Both fill the same record, so the name from the first
  // stays beside the size from the second.
  ASSERT_FALSE(
      Decode(R"({"ref":{"size":2},"list":["new"],"nested":{"name":"x"},"NESTED":{"size":3}})", a));
  EXPECT_EQ(a.Ref->Name, "r");  // a present record is filled, not replaced
  EXPECT_EQ(a.Ref->Size, 2);
  EXPECT_EQ(a.List, std::vector<std::string>{"new"});  // a list is replaced
  EXPECT_EQ(a.Nested.Name, "x");
  EXPECT_EQ(a.Nested.Size, 3);
}

TEST(JsonDecode, WrongShapesAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Integer fields take integer literals within range: 1.0 and 2e3 are refused though whole, and
  // 2147483648 is one above the largest int. Paths join keys with dots and put list positions,
  // counted from 0, in brackets, so the second element's size is maybeList[1].size. Mismatch
  // messages repeat a number as written but merely name the other kinds.
  const Case cases[] = {
      {R"({"text":1})", R"(json: cannot unmarshal number 1 into field "text" of type text)"},
      {R"({"number":"3"})", R"(json: cannot unmarshal string into field "number" of type integer)"},
      {R"({"number":1.0})",
       R"(json: cannot unmarshal number 1.0 into field "number" of type integer)"},
      {R"({"number":2e3})",
       R"(json: cannot unmarshal number 2e3 into field "number" of type integer)"},
      {R"({"number":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "number" of type integer)"},
      {R"({"number":-9223372036854775809})",
       R"(json: cannot unmarshal number -9223372036854775809 into field "number" of type integer)"},
      {R"({"small":2147483648})",
       R"(json: cannot unmarshal number 2147483648 into field "small" of type integer)"},
      {R"({"flag":"true"})", R"(json: cannot unmarshal string into field "flag" of type boolean)"},
      {R"({"flag":0})", R"(json: cannot unmarshal number 0 into field "flag" of type boolean)"},
      {R"({"at":5})", R"(json: cannot unmarshal number 5 into field "at" of type time)"},
      {R"({"at":""})", R"(json: field "at": parsing time "": not RFC 3339)"},
      {R"({"at":"2026-02-30T00:00:00Z"})",
       R"(json: field "at": parsing time "2026-02-30T00:00:00Z": not RFC 3339)"},
      {R"({"nested":[]})", R"(json: cannot unmarshal array into field "nested" of type object)"},
      {R"({"nested":{"size":true}})",
       R"(json: cannot unmarshal bool into field "nested.size" of type integer)"},
      {R"({"ref":"x"})", R"(json: cannot unmarshal string into field "ref" of type object)"},
      {R"({"list":{}})", R"(json: cannot unmarshal object into field "list" of type list)"},
      {R"({"list":["a",2]})",
       R"(json: cannot unmarshal number 2 into field "list[1]" of type text)"},
      {R"({"maybeList":[{},{"size":"s"}]})",
       R"(json: cannot unmarshal string into field "maybeList[1].size" of type integer)"},
      {R"({"map":[]})", R"(json: cannot unmarshal array into field "map" of type map)"},
      {R"({"map":{"k":{}}})", R"(json: cannot unmarshal object into field "map.k" of type text)"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
      {R"("x")", "json: cannot unmarshal string into value of type object"},
  };
  for (const Case& c : cases) {
    auto r = Parse<All>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonDecode, BadJSONIsAnError) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions count from 1 and give the last byte read. In {"name":01} the 0 is a complete number,
  // so the stray 1 at byte 10 is the unexpected one; in {"name" "x"} the string covers bytes 9 to
  // 11 and is reported at 11. The overflow of 1e999 counts as bad JSON, not as a mismatch with the
  // integer field.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"name":)", "unexpected end of JSON input"},
      {R"({"name":"abc)", "unexpected end of JSON input"},
      {"{} {}", "invalid JSON at byte 4: unexpected '{'; expected end of input"},
      {R"({"name":01})", "invalid JSON at byte 10: unexpected number literal; expected '}'"},
      {R"({"name" "x"})", "invalid JSON at byte 11: unexpected string literal; expected ':'"},
      {R"({name:1})", "invalid JSON at byte 3: invalid literal; expected string literal"},
      {"{\"name\":\"a\x01\"}",
       "invalid JSON at byte 11: invalid string: control character "
       "U+0001 (SOH) must be escaped to \\u0001"},
      {R"({"size":1e999})", "invalid JSON at byte 13: number overflow parsing '1e999'"},
  };
  for (const Case& c : cases) {
    auto r = Parse<Inner>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonDecode, DeepNestingInUnknownKeysIsHarmless) {
  // A reader that recursed once per bracket would need 100000 nested calls here. The key after the
  // brackets proves that reading goes on properly behind the skipped value.
  std::string text =
      R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"name":"deep"})";
  auto r = Parse<Inner>(text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Name, "deep");
}

TEST(JsonDecode, ReadsInvalidUTF8AsReplacement) {
  // Here each byte is replaced by itself, two before the dash and three after it, because c0
  // cannot start a sequence and a0 cannot follow ed. The cut-off sequence in ReplacesInvalidUTF8
  // was a valid beginning and so counted as one.
  auto r = Parse<Inner>("{\"name\":\"\xc0\xaf-\xed\xa0\x80\"}");  // overlong, surrogate
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Name, "\xef\xbf\xbd\xef\xbf\xbd-\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace bm::json
