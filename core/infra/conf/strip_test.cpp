#include "core/infra/conf/strip.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kh::conf {
namespace {

TEST(CommentStripper, StripsCommentsOutsideQuotedTexts) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"{\"a\": 1} # hash comment\n", "{\"a\": 1} \n"},
      {"{\"a\": 1} // slash comment\n{}", "{\"a\": 1} \n{}"},
      {"{/* block */\"a\":1}", "{\"a\":1}"},
      {"{/* two\nlines\n*/\"a\":1}", "{\n\n\"a\":1}"},
      {"{\"u\": \"http://x//y\"}", "{\"u\": \"http://x//y\"}"},
      {"{\"u\": \"a#b/*c*/\"}", "{\"u\": \"a#b/*c*/\"}"},
      {"{'u': 'a//b # c'}", "{'u': 'a//b # c'}"},
      {"{\"q\": \"say \\\"//hi\\\"\"}", "{\"q\": \"say \\\"//hi\\\"\"}"},  // escaped quote keeps the text open
      {"{'q': 'it\\'s //x'}", "{'q': 'it\\'s //x'}"},
      {"\\\"//x", "\\\""},                          // an escape outside quotes passes with its byte
      {"a/b", "a/b"},                                // a lone slash passes with the byte after it
      {"a/\"//b\"", "a/\""},                         // ... unread: the quote does not open a text
      {"/**/x", "x"},
      {"/***/x", "x"},                               // stars repeat in the star state
      {"/* a * b */x", "x"},                         // a star followed by another byte goes back
      {"/* a *\n/ still comment */x", "\nx"},        // a line feed after a star is kept
      {"x#\n#\n", "x\n\n"},
      {"x/", "x/"},                                  // a slash at the end is passed on
      {"/* unterminated\n", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripComments(c.in), c.want) << c.in;
}

TEST(CommentStripper, StateCarriesAcrossFeeds) {
  std::string_view doc = "{ // one\n \"a\": /* x\n */ \"b//c\" # d\n}";
  std::string whole = StripComments(doc);
  for (size_t split = 0; split <= doc.size(); ++split) {
    CommentStripper s;
    std::string out;
    s.Feed(doc.substr(0, split), out);
    s.Feed(doc.substr(split), out);
    s.Finish(out);
    EXPECT_EQ(out, whole) << split;
  }
}

TEST(CommentStripper, KeepsEveryLineFeed) {
  std::string_view doc = "{\n// a\n/* b\nc\n*/\n# d\n\"e\": 1 /* f\n*/}\n";
  std::string out = StripComments(doc);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), std::count(doc.begin(), doc.end(), '\n'));
}

}  // namespace
}  // namespace kh::conf
