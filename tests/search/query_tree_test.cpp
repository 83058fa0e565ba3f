/*
 * Checks the tree that holds a parsed query and its output forms: query text, the map for a user
 * interface, and JSON. Nodes are built by hand and not by a parser, so each test controls the
 * exact fields. Construction splits match kinds and regular expressions out of the text, and the
 * output forms put those parts back together or leave out what is empty.
 */
#include "search/query_tree.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::search {
namespace {

std::unique_ptr<QueryNode> match(std::string cat, std::string val) {
  return NewQueryNode(OpMatch, cat, val);
}

TEST(NewQueryNode, SplitsRegularExpressionsAndMatchKinds) {
  auto node = NewQueryNode(OpMatch, "[exact]host", "/^web[0-9]+$/");
  EXPECT_EQ(node->CatMI, "exact");
  EXPECT_EQ(node->Cat, "host");
  EXPECT_EQ(node->ValRE, "^web[0-9]+$");
  EXPECT_EQ(node->Val, "");
  EXPECT_EQ(node->ValMI, "");

  auto re = NewQueryNode(OpMatch, "/^cpu/", "//");
  EXPECT_EQ(re->CatRE, "^cpu");
  EXPECT_EQ(re->Cat, "");
  EXPECT_EQ(re->Val, "//");  // two characters stay plain

  // The kind in brackets is taken off first, and what follows is then kept as plain text. So
  // "[exact]/x/" leaves "/x/" in Cat with its slashes and puts nothing in CatRE.
  auto kindFirst = NewQueryNode(OpMatch, "[exact]/x/", "[graphite]a.b");
  EXPECT_EQ(kindFirst->Cat, "/x/");
  EXPECT_EQ(kindFirst->CatMI, "exact");
  EXPECT_EQ(kindFirst->CatRE, "");
  EXPECT_EQ(kindFirst->Val, "a.b");
  EXPECT_EQ(kindFirst->ValMI, "graphite");
}

TEST(QueryOp, TextForms) {
  EXPECT_EQ(QueryOpFromString(" AND "), OpAnd);
  EXPECT_EQ(QueryOpFromString("Or"), OpOr);
  EXPECT_EQ(QueryOpFromString("not"), OpNot);
  // Unknown words turn into a match when read from text, whereas an operator built directly from
  // an unknown word prints as "invalid".
  EXPECT_EQ(QueryOpFromString("xor"), OpMatch);
  EXPECT_EQ(QueryOp("bogus").String(), "invalid");
  EXPECT_EQ(OpMatch.String(), "match");
}

// A non-empty valRE replaces the value, for forms that are set on the node after it is built.
struct RenderCase {
  std::string cat, val, valMI;
  std::string valRE;
  std::string want;
};

TEST(LumbraQuery, RendersMatchNodes) {
  const RenderCase cases[] = {
      {"host", "web*01", "", "", "b\"aG9zdA==\":b\"d2ViKjAx\""},
      {"host", "foo", "exact", "", "b\"aG9zdA==\":b[exact]\"Zm9v\""},
      {"*", "", "", "", "*"},
      {"__check_active", "whatever", "", "", "*:*"},
      {"__active", "", "", "", "*:*"},
      {"host", "", "", "^a.b$", "b\"aG9zdA==\":b/XmEuYiQ=/"},
      // A value of "*" is encoded like any other text.
      {"host", "*", "", "", "b\"aG9zdA==\":b\"Kg==\""},
      // Texts already in an encoded form pass through unchanged.
      {"b\"aG9zdA==\"", "b\"d2Vi\"", "", "", "b\"aG9zdA==\":b\"d2Vi\""},
      {"host", "b\"d2Vi\"", "exact", "", "b\"aG9zdA==\":b[exact]\"d2Vi\""},
      {"host", "", "", "b/d2Vi/", "b\"aG9zdA==\":b/d2Vi/"},
  };
  for (const auto& c : cases) {
    auto node = match(c.cat, c.val);
    node->ValMI = c.valMI;
    if (!c.valRE.empty()) {
      // Clearing the plain value leaves the node as the constructor would for a regular
      // expression, with only one of the two fields filled.
      node->Val.clear();
      node->ValRE = c.valRE;
    }
    EXPECT_EQ(node->LumbraQuery(false), c.want) << c.cat << " " << c.val;
  }
  auto kind = match("[exact]host", "a");
  EXPECT_EQ(kind->LumbraQuery(false), "b[exact]\"aG9zdA==\":b\"YQ==\"");
  // A lone star as category is written as it is and not encoded, and its match kind stays in front
  // of it.
  auto star = match("[re]*", "");
  EXPECT_EQ(star->LumbraQuery(false), "[re]*");
}

TEST(LumbraQuery, OperatorNodesDropEmptyChildren) {
  auto group = NewQueryNode(OpAnd, "", "");
  group->Nodes.push_back(match("host", "a"));  // not a UUID-indexed tag
  group->Nodes.push_back(match("", ""));       // renders nothing
  auto root = NewQueryNode(OpOr, "", "");
  root->Nodes.push_back(std::move(group));
  root->Nodes.push_back(match("__name", "cpu"));
  EXPECT_EQ(root->LumbraQuery(false), "or(and(b\"aG9zdA==\":b\"YQ==\"),b\"X19uYW1l\":b\"Y3B1\")");
  // With the flag set, the host match is left out. Its and group then has nothing to show and
  // disappears too, while the or around the single remaining child stays.
  EXPECT_EQ(root->LumbraQuery(true), "or(b\"X19uYW1l\":b\"Y3B1\")");

  auto allEmpty = NewQueryNode(OpAnd, "", "");
  allEmpty->Nodes.push_back(match("", ""));
  EXPECT_EQ(allEmpty->LumbraQuery(false), "");
  EXPECT_EQ(NewQueryNode(OpNot, "", "")->LumbraQuery(false), "");
  // An operator outside the known set renders as nothing, even when the node has a category and a
  // value.
  EXPECT_EQ(NewQueryNode(QueryOp("xor"), "a", "b")->LumbraQuery(false), "");

  QueryTree tree = NewQueryTree();
  tree.Root->Nodes.push_back(match("a", "b"));
  EXPECT_EQ(tree.LumbraQuery(false), "and(b\"YQ==\":b\"Yg==\")");
}

TEST(Escaping, MarksAndRestoresWildcards) {
  EXPECT_EQ(escapeWC("a*b?"), "a°b÷");
  // Special characters are escaped only when the text holds a live wildcard: "a(b)" is unchanged,
  // but "a(b)*" gains backslashes. An escaped star does not count as live and is kept as it is,
  // any other backslash is doubled, and a dot is left alone. The marks ° and ÷ turn back into *
  // and ?.
  const std::pair<std::string, std::string> cases[] = {
      {"a.b(c)*", "a.b\\(c\\)*"}, {"a(b)", "a(b)"},     {"x\\*(y)*", "x\\*\\(y\\)*"},
      {"a\\*b", "a\\*b"},         {"a(b)*", "a\\(b\\)*"}, {"a°", "a*"},
      {"a÷[b]", "a?\\[b\\]"},     {"\\x*", "\\\\x*"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeRE(in), want) << in;
}

TEST(UIMap, NodesAndTrees) {
  auto leaf = match("host", "a");
  EXPECT_EQ(json::Write(leaf->UIMap()), R"({"key":"host","op":"literal","value":"a"})");
  auto re = match("/h.*/", "/a+/");
  // Regular expressions get their slashes back and are still reported with the op "literal".
  EXPECT_EQ(json::Write(re->UIMap()), R"({"key":"/h.*/","op":"literal","value":"/a+/"})");

  QueryTree empty = NewQueryTree();
  EXPECT_FALSE(empty.UIMap().has_value());
  // A tree with no root at all gives no map either, just like a root without children.
  EXPECT_FALSE(QueryTree{}.UIMap().has_value());

  QueryTree tree = NewQueryTree();
  // The __name match supplies the metric and the first operator child becomes the filter, whose
  // own children are numbered param_0, param_1 by position.
  tree.Root->Nodes.push_back(match("__name", "cpu"));
  auto group = NewQueryNode(OpOr, "", "");
  group->Nodes.push_back(match("host", "a"));
  group->Nodes.push_back(match("host", "b"));
  tree.Root->Nodes.push_back(std::move(group));
  tree.Root->Nodes.push_back(NewQueryNode(OpNot, "", ""));  // later operator children are ignored
  auto map = tree.UIMap();
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(json::Write(*map),
            R"({"filter":{"op":"or","param_0":{"key":"host","op":"literal","value":"a"},)"
            R"("param_1":{"key":"host","op":"literal","value":"b"}},"metric":"cpu"})");
}

TEST(QueryTree, JSONLeavesOutEmptyFields) {
  QueryTree tree = NewQueryTree();
  tree.Root->Nodes.push_back(NewQueryNode(OpMatch, "[exact]host", "/w/"));
  // The slashes are gone because the expression is stored under its own key, and the empty val and
  // cat_re are not written.
  EXPECT_EQ(json::Write(tree.ToJSON()),
            R"({"root":{"op":"and","args":[{"op":"match","cat":"host","cat_mi":"exact","val_re":"w"}]}})");
  EXPECT_EQ(json::Write(QueryTree{}.ToJSON()), "{}");
}

}  // namespace
}  // namespace dravik::search
