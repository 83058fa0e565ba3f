/*
 * Checks two query parsers by turning text into a tree and comparing its dump with an expected
 * string. Each grammar has a table of accepted inputs and a table of refused ones, run through
 * parameterised tests. The accepted tables fix how names, groups, quoting and encoded values are
 * read; the refused tables fix the error code and a piece of its text. Both parsers share the same
 * nesting limit, tested on either side of the boundary.
 */
#include <gtest/gtest.h>

#include "search/v2_parser.h"
#include "search/v3_parser.h"
#include "tree_dump.h"

namespace dravik::search {
namespace {

// The primary is the category given to a bare name, so "cpu" becomes __name=cpu by default and
// name=cpu when the primary is "name".
struct TreeCase {
  std::string input;
  std::string want;
  std::string primary = "__name";
};

// The code belongs to the outermost error, while the text may come from a cause it wraps.
struct ErrorCase {
  std::string input;
  std::string code;
  std::string text;  // held somewhere in the error's JSON text
};

// Repeats the opening text depth times around the inner part: nested("and(", 2, "a:b") gives
// "and(and(a:b))". With close set to false the closing brackets are left off, so a parser has to
// notice the depth while going down.
std::string nested(const std::string& open, int depth, const std::string& inner, bool close = true) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += open;
  out += inner;
  return close ? out + std::string(depth, ')') : out;
}

class V2Trees : public testing::TestWithParam<TreeCase> {};

TEST_P(V2Trees, Parse) {
  V2Parser parser(GetParam().input, GetParam().primary);
  auto tree = parser.Parse();
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  EXPECT_EQ(Dump(*tree->Root), GetParam().want);
}

// With __name as primary, host and module in a group turn into __check_target and __check_module;
// Host with a capital and host under another primary stay as written. Repeating a category makes
// an or, while different categories make an and. In quoted values the wildcards * and ? become °
// and ÷, so they stay apart from an escaped \*, which is kept. A base64 value is decoded, so
// b"d2Vi" yields web, and the slashes of the regular expression form are put back around the
// decoded text.
INSTANTIATE_TEST_SUITE_P(
    Grammar, V2Trees,
    testing::Values(
        TreeCase{"cpu", "and([__name=cpu])"},
        TreeCase{"  cpu  ", "and([__name=cpu])"},
        TreeCase{"", "and()"},
        TreeCase{"cpu (host:web01, module:ping)",
                 "and([__name=cpu],and(and([__check_target=web01],[__check_module=ping])))"},
        TreeCase{"cpu (host:a, host:b)", "and([__name=cpu],and(or([__check_target=a],[__check_target=b])))"},
        // A repeated category joins the group of its first use; the empty second group is dropped.
        TreeCase{"cpu (host:a)(host:b)", "and([__name=cpu],and(or([__check_target=a],[__check_target=b])))"},
        TreeCase{"cpu (host)", "and([__name=cpu],and(and([__check_target=])))"},
        TreeCase{"cpu (host:a) (module:b)",
                 "and([__name=cpu],and(and([__check_target=a]),and([__check_module=b])))"},
        TreeCase{"cpu (a:1:2)", "and([__name=cpu],and(and([a=1:2])))"},
        // A group ends at ")" only when another group or the end follows, so nesting stays open.
        TreeCase{"cpu (a:1, (b:2, (c", "and([__name=cpu],and(and([a=1],and([b=2],and([c=])))))"},
        TreeCase{"cpu, host:web01", "or([__name=cpu],[__name=web01])"},
        TreeCase{"a|ST[x:y]", "and(and([__name=a],[x=y]))"},
        TreeCase{"a|ST[x:(y)]", "and(and([__name=a],[x=(y)]))"},
        TreeCase{"x (host:\"a*b?\")", "and([__name=x],and(and([__check_target=a°b÷])))"},
        TreeCase{"x (host:\"a\\\"b\\c\")", "and([__name=x],and(and([__check_target=a\"b\\c])))"},
        TreeCase{"x (host:a\\*b)", "and([__name=x],and(and([__check_target=a\\*b])))"},
        TreeCase{"x (host:\\\"a)", "and([__name=x],and(and([__check_target=\"a])))"},
        TreeCase{"x (host:b\"d2Vi\")", "and([__name=x],and(and([__check_target=web])))"},
        TreeCase{"x (host:b/d2Vi/)", "and([__name=x],and(and([__check_target=/web/])))"},
        TreeCase{"x (host:/^w.*/)", "and([__name=x],and(and([__check_target=/^w.*/])))"},
        TreeCase{"x (host:[exact]w)", "and([__name=x],and(and([__check_target=<exact>w])))"},
        TreeCase{"web", "and([__name=web])"},
        TreeCase{"web\\", "and([__name=web\\])"},
        TreeCase{"cpu (Host:a)", "and([__name=cpu],and(and([Host=a])))"},
        TreeCase{"cpu\0(host:a)", "and([__name=cpu])"},
        TreeCase{"cpu", "and([__name=cpu])", ""},
        TreeCase{"cpu (host:a)", "and([name=cpu],and(and([host=a])))", "name"}));

class V2Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(V2Errors, Refused) {
  V2Parser parser(GetParam().input, "__name");
  auto tree = parser.Parse();
  // The streamed message is built only when the assertion fails, which is when the result does
  // hold a tree to dump.
  ASSERT_FALSE(tree.has_value()) << Dump(*tree->Root);
  EXPECT_EQ(tree.error().CodeName, GetParam().code);
  EXPECT_TRUE(errors::ErrorHas(&tree.error(), GetParam().text)) << tree.error().Text();
}

// With 65 levels the limit of 64 is passed by one. The input with 100000 levels has to be refused
// during the descent, before recursion that deep could exhaust the stack.
INSTANTIATE_TEST_SUITE_P(
    Grammar, V2Errors,
    testing::Values(ErrorCase{"cpu) x", "InvalidValue", "invalid format for v2 query"},
                    ErrorCase{"cpu (a:b) x", "InvalidValue", "invalid format for v2 query"},
                    ErrorCase{"x (host:b\"!!\")", "InvalidValue", "unable to decode base64 token"},
                    ErrorCase{"cpu|ST[a", "Parser", "unable to parse metric stream tags"},
                    ErrorCase{nested("cpu (", 65, "a:b", false), "InvalidValue", "nested deeper than 64 levels"},
                    ErrorCase{nested("(", 100000, "a:b", false), "InvalidValue", "nested deeper than 64 levels"}));

// The highest depth still accepted; one more level is refused in the table above. The brackets
// stay open, which this grammar allows at the end of the input.
TEST(V2Parser, AcceptsSixtyFourLevels) {
  V2Parser parser(nested("(", 64, "a:b", false), "__name");
  EXPECT_TRUE(parser.Parse().has_value());
}

// The outer message speaks of scanning, while the table above finds the base64 message in the same
// error. Both have to survive, the second as the wrapped cause.
TEST(V2Parser, ErrorsWrapTheScanFailure) {
  V2Parser parser("x (host:b\"!!\")", "__name");
  auto tree = parser.Parse();
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().Status, 400);
  EXPECT_EQ(tree.error().Msg, "unable to scan next token from query");
}

class V3Trees : public testing::TestWithParam<TreeCase> {};

TEST_P(V3Trees, Parse) {
  V3Parser parser = NewV3Parser(GetParam().input);
  // The factory takes only the text, so the primary has to be set before Parse runs.
  parser.Primary = GetParam().primary;
  auto tree = parser.Parse();
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  EXPECT_EQ(Dump(*tree->Root), GetParam().want);
}

// Unlike the v2 grammar, host keeps its name, and operators are spelled out in lower case:
// AND(a:b) is read as a plain metric name. The root is an and, so and(a:b) prints as
// and(and([a=b])). A missing closing bracket at the end is accepted, and a comma or bracket inside
// quotes belongs to the value. A name with |ST[...] expands into an and of the name and its tags.
INSTANTIATE_TEST_SUITE_P(
    Grammar, V3Trees,
    testing::Values(
        TreeCase{"cpu", "and([__name=cpu])"},
        TreeCase{"web server 01", "and([__name=web server 01])"},
        TreeCase{"and(__check_target:web01,__check_module:ping)",
                 "and(and([__check_target=web01],[__check_module=ping]))"},
        TreeCase{"or(host:a,host:b)", "and(or([host=a],[host=b]))"},
        TreeCase{"and(a:b, c:d)", "and(and([a=b],[c=d]))"},
        TreeCase{"and(a :b)", "and(and([a =b]))"},
        TreeCase{"cpu and(host:a)", "and([__name=cpu],and([host=a]))"},
        TreeCase{"cpu or(host:a)", "and([__name=cpu],or([host=a]))"},
        TreeCase{"and(a:b),or(c:d)", "and(and([a=b]),or([c=d]))"},
        TreeCase{"and(not(a:b),c:d)", "and(and(not([a=b]),[c=d]))"},
        TreeCase{"and(x)", "and(and([x=]))"},
        TreeCase{"and(a:b", "and(and([a=b]))"},
        TreeCase{"AND(a:b)", "and([__name=AND(a:b)])"},
        TreeCase{"and(a:x y)", "and(and([a=x y]))"},
        TreeCase{"and(__name:cpu|ST[host:a])", "and(and(and([__name=cpu],[host=a])))"},
        TreeCase{"cpu|ST[host:a]", "and(and([__name=cpu],[host=a]))"},
        TreeCase{"and(host:b\"d2Vi\")", "and(and([host=web]))"},
        TreeCase{"and(host:b/d2Vi/)", "and(and([host=/web/]))"},
        TreeCase{"and(host:b[exact]\"d2Vi\")", "and(and([host=web]))"},
        TreeCase{"and(host:\"a*b\")", "and(and([host=a°b]))"},
        TreeCase{"and(host:\"a,b)\")", "and(and([host=a,b)]))"},
        TreeCase{"and(host:/^w/)", "and(and([host=/^w/]))"},
        TreeCase{"web", "and([__name=web])"},
        TreeCase{"web\\", "and([__name=web\\])"},
        TreeCase{"cpu", "and([name=cpu])", "name"}));

TEST(V3Parser, KeepsBase64FormsWhenDecodingIsOff) {
  V3Parser parser = NewV3Parser("and(host:b\"d2Vi\",b/eA==/:b[exact]\"YQ==\")");
  // Has to come before Parse, because decoding happens while the values are read.
  parser.DecodeBase64(false);
  auto tree = parser.Parse();
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  // The encoded texts stay as written, except that the [exact] part of the last value is dropped.
  EXPECT_EQ(Dump(*tree->Root), "and(and([host=b\"d2Vi\"],[b/eA==/=b\"YQ==\"]))");
  // Rendering encodes the plain host and passes the texts that are already encoded through, so
  // nothing is encoded twice.
  EXPECT_EQ(tree->LumbraQuery(false), "and(and(b\"aG9zdA==\":b\"d2Vi\",b/eA==/:b\"YQ==\"))");
}

class V3Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(V3Errors, Refused) {
  V3Parser parser = NewV3Parser(GetParam().input);
  parser.Primary = "__name";
  auto tree = parser.Parse();
  ASSERT_FALSE(tree.has_value()) << Dump(*tree->Root);
  EXPECT_EQ(tree.error().CodeName, GetParam().code);
  EXPECT_TRUE(errors::ErrorHas(&tree.error(), GetParam().text)) << tree.error().Text();
}

// The same input and() appears twice because its error carries two messages, and each row looks
// for one. The text ending in a quote is matched against the error's JSON, where that quote closes
// the string, so the unexpected token is the single space before or(. A space is accepted after a
// bare name but not after a closed group or a colon.
INSTANTIATE_TEST_SUITE_P(
    Grammar, V3Errors,
    testing::Values(ErrorCase{"and(a: b)", "InvalidValue", "invalid whitespace in query"},
                    ErrorCase{"and(a:b) or(c:d)", "InvalidValue", "parse failure, expecting ) or , got  \""},
                    ErrorCase{"and(", "InvalidValue", "unable to parse empty keyword"},
                    ErrorCase{"and()", "InvalidValue", "unable to parse child node"},
                    ErrorCase{"and()", "InvalidValue", "invalid v3 syntax query"},
                    ErrorCase{"and(x:y)z", "InvalidValue", "parse failure, expecting ) or , got z"},
                    ErrorCase{":x", "InvalidValue", "invalid v3 syntax query"},
                    ErrorCase{"and(host:b\"!!\")", "InvalidValue", "unable to decode base64 token"},
                    ErrorCase{"and(__name:cpu|ST[a)", "Parser", "unable to parse metric stream tags"},
                    ErrorCase{nested("and(", 65, "a:b"), "InvalidValue", "nested deeper than 64 levels"},
                    ErrorCase{nested("not(", 100000, "a:b"), "InvalidValue", "nested deeper than 64 levels"}));

// Here the brackets are closed, so the whole way down and back up has to work at the limit. The
// table above refuses 65 levels.
TEST(V3Parser, AcceptsSixtyFourLevels) {
  V3Parser parser = NewV3Parser(nested("and(", 64, "a:b"));
  EXPECT_TRUE(parser.Parse().has_value());
}

}  // namespace
}  // namespace dravik::search
