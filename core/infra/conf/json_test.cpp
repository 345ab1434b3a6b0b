/*
 * Pins down the JSON helpers the configuration loader relies on: key matching, typed reads from an
 * object, and turning a value back into a place in its source text. The pieces chain: a failed
 * read leaves the offending node in the Decoder, FindOffset turns that node into a byte offset,
 * and LineChar turns an offset into a line and a column. Nodes are compared by address, so a
 * parsed tree has to stay alive while its nodes are in use.
 */
#include "core/infra/conf/json.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace kh::conf {
namespace {

TEST(KeyMatches, IgnoresLetterCaseWithSimpleFolding) {
  EXPECT_TRUE(KeyMatches("streamSettings", "streamsettings"));
  EXPECT_TRUE(KeyMatches("STREAMSETTINGS", "streamsettings"));
  // The literal is split after the escape because the following e is a hex digit and would
  // otherwise be read as part of it.
  EXPECT_TRUE(KeyMatches("\xE2\x84\xAA" "ey", "key"));   // KELVIN SIGN
  EXPECT_TRUE(KeyMatches("\xC5\xBF" "ettings", "settings"));  // LONG S
  EXPECT_FALSE(KeyMatches("tag2", "tag"));
  EXPECT_FALSE(KeyMatches("ta", "tag"));
  // An accented letter is a different letter: folding does not strip accents.
  EXPECT_FALSE(KeyMatches("t\xC3\xA1g", "tag"));
}

TEST(Object, LastMatchingKeyWinsAndNullIsAbsent) {
  auto v = json::parse(R"({"Tag":"a","tag":"b","TAG":"c","x":null})");
  Decoder d;
  auto o = Object::Of(d, v, "thing");
  ASSERT_TRUE(o.ok());
  std::string tag;
  ASSERT_TRUE(o->Get("tag", tag).ok());
  EXPECT_EQ(tag, "c");
  // Preset to a value so the check can tell a null member that leaves the output untouched from
  // one that clears it.
  std::string x = "kept";
  ASSERT_TRUE(o->Get("x", x).ok());
  EXPECT_EQ(x, "kept");
}

TEST(Object, MismatchesNameTheFieldAndRememberTheValue) {
  auto v = json::parse(R"({"enabled":"yes","n":70000,"f":1.5,"s":7})");
  Decoder d;
  auto o = *Object::Of(d, v, "thing");
  bool enabled = false;
  auto r = o.Get("enabled", enabled);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String(), "json: cannot unmarshal string into field enabled of type bool");
  EXPECT_EQ(d.mismatch(), &v.get_object().at("enabled"));

  int16_t n = 0;
  EXPECT_EQ(o.Get("n", n).error().String(), "json: cannot unmarshal number 70000 into field n of type int16");
  uint32_t f = 0;
  EXPECT_EQ(o.Get("f", f).error().String(), "json: cannot unmarshal number 1.5 into field f of type uint32");
  std::string s;
  EXPECT_EQ(o.Get("s", s).error().String(), "json: cannot unmarshal number 7 into field s of type string");
  EXPECT_EQ(d.mismatch(), &v.get_object().at("enabled"));  // the first one stays

  auto arr = json::parse("[1]");
  EXPECT_EQ(Object::Of(d, arr, "thing").error().String(), "json: cannot unmarshal array into thing");
}

TEST(Object, IntegersUseTheirWholeRange) {
  auto v = json::parse(R"({"a":-32768,"b":4294967295,"c":18446744073709551615,"d":-1})");
  Decoder d;
  auto o = *Object::Of(d, v, "thing");
  int16_t a = 0;
  uint32_t b = 0;
  uint64_t c = 0;
  uint32_t neg = 0;
  EXPECT_TRUE(o.Get("a", a).ok());
  EXPECT_TRUE(o.Get("b", b).ok());
  EXPECT_TRUE(o.Get("c", c).ok());
  EXPECT_FALSE(o.Get("d", neg).ok());
  EXPECT_EQ(a, -32768);
  EXPECT_EQ(b, 4294967295u);
  EXPECT_EQ(c, 18446744073709551615u);
}

// Offsets of values found in the text they were parsed from.
TEST(FindOffset, FindsTheValueInTheText) {
  // The escaped key decodes to cA, so the search has to compare decoded keys, not raw text.
  std::string text = "{\n  \"a\": [1, {\"b\" : \"x\"}],\n  \"c\\u0041\": true,\n  \"d\": 1, \"d\": {\"e\": [[], null]}\n}";
  auto root = json::parse(text);
  const auto& o = root.get_object();
  auto at = [&](const json::value* v) { return FindOffset(text, root, v); };
  EXPECT_EQ(at(&root), 0u);
  EXPECT_EQ(at(&o.at("a")), text.find('['));
  EXPECT_EQ(at(&o.at("a").get_array()[1].get_object().at("b")), text.find("\"x\""));
  EXPECT_EQ(at(&o.at("cA")), text.find("true"));
  // Of two equal keys the tree keeps the last: its value is found.
  const auto& e = o.at("d").get_object().at("e").get_array();
  EXPECT_EQ(at(&e[1]), text.find("null"));
  json::value other = 5;
  EXPECT_EQ(at(&other), std::nullopt);
}

std::pair<size_t, size_t> LC(size_t line, size_t ch) { return {line, ch}; }

TEST(LineChar, CountsLinesAndColumnsFromOne) {
  std::string_view t = "ab\ncd\n\nx";
  EXPECT_EQ(LineChar(t, 0), LC(1, 1));
  EXPECT_EQ(LineChar(t, 1), LC(1, 2));
  EXPECT_EQ(LineChar(t, 3), LC(2, 1));
  EXPECT_EQ(LineChar(t, 7), LC(4, 1));
  EXPECT_EQ(LineChar(t, 99), LC(4, 2));
}

}  // namespace
}  // namespace kh::conf
