/*
 * Checks parsing, escaping and encoding of URL queries, plus the path form of escaping. Parsing
 * gives a list of values per key or an error with a message, and escaped text must return
 * unchanged through the matching unescape function.
 */
#include "toolkit/url_query.h"

#include <gtest/gtest.h>

namespace dravik::toolkit {
namespace {

TEST(ParseQuery, DecodesPairs) {
  struct Case {
    std::string query;
    QueryValues want;
  };
  // Repeated keys collect their values in order, empty pairs between ampersands are skipped, and a
  // key without "=" gets an empty value. The first "=" alone splits a pair, so "k=a=b" has the
  // value "a=b".
  const Case cases[] = {
      {"", {}},
      {"a=1&b=x+y&a=%2F", {{"a", {"1", "/"}}, {"b", {"x y"}}}},
      {"a&b=&=c", {{"a", {""}}, {"b", {""}}, {"", {"c"}}}},
      {"&&a=1&", {{"a", {"1"}}}},
      {"k=a=b", {{"k", {"a=b"}}}},
      {"%41%62=%e2%82%ac", {{"Ab", {"\xe2\x82\xac"}}}},
  };
  for (const auto& c : cases) {
    auto values = ParseQuery(c.query);
    ASSERT_TRUE(values.has_value()) << c.query << ": " << values.error().message;
    EXPECT_EQ(*values, c.want) << c.query;
  }
}

TEST(ParseQuery, RefusesBadEscapesAndSemicolons) {
  // One bad pair refuses the whole query, and the first problem is the one reported: the last row
  // names %zz, not %yy. An escape cut off by the end is quoted as far as it goes.
  const std::pair<std::string, std::string> cases[] = {
      {"a=%zz", "invalid URL escape \"%zz\""},
      {"a=%4", "invalid URL escape \"%4\""},
      {"a=1%", "invalid URL escape \"%\""},
      {"%g1=2", "invalid URL escape \"%g1\""},
      {"a=1;b=2", "invalid semicolon separator in query"},
      {"ok=1&a=%zz&b=%yy", "invalid URL escape \"%zz\""},
  };
  for (const auto& [query, message] : cases) {
    auto values = ParseQuery(query);
    ASSERT_FALSE(values.has_value()) << query;
    EXPECT_EQ(values.error().message, message);
  }
}

TEST(Escape, QueryAndPathForms) {
  // The columns are text, query form and path form. A space becomes "+" in a query, so a real plus
  // there must be %2B; in a path the plus stays and a space is %20.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b", "a%20b"},
      {"a/b?c&d=e+f", "a%2Fb%3Fc%26d%3De%2Bf", "a%2Fb%3Fc&d=e+f"},
      {"$:@;,", "%24%3A%40%3B%2C", "$:@%3B%2C"},
      {"\xe2\x82\xac%", "%E2%82%AC%25", "%E2%82%AC%25"},
  };
  for (const auto& [text, query, path] : cases) {
    EXPECT_EQ(QueryEscape(text), query) << text;
    EXPECT_EQ(PathEscape(text), path) << text;
    EXPECT_EQ(QueryUnescape(query).value(), text);
    EXPECT_EQ(PathUnescape(path).value(), text);
  }
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  // Keys are written in sorted order, while the values of one key keep theirs.
  EXPECT_EQ(EncodeQuery({{"b", {"2", "x y"}}, {"a", {"&"}}}), "a=%26&b=2&b=x+y");
}

}  // namespace
}  // namespace dravik::toolkit
