// A parsed search: a tree of "and", "or" and "not" nodes over "match" nodes, each match pairing a
// category (a tag category, or a column name or alias) with a value. Either grammar builds it;
// the statement builder renders it as SQL conditions, LumbraQuery as the time-series database's
// tag query, and UIMap as the nested map the web interface reads.
//
// Wildcards in Cat and Val: "*" and "?" match; a "*" or "?" the user quoted is stored as "°"
// (U+00B0) or "÷" (U+00F7), and a backslash before "*" or "?" is kept as written. Both mark the
// character as literal for the renderings.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace dravik::search {

// The operator of a node, kept as its text; only "and", "or", "not" and "match" mean anything.
class QueryOp {
 public:
  QueryOp() = default;
  explicit QueryOp(std::string text) : text_(std::move(text)) {}

  const std::string& Text() const { return text_; }
  // The text for the four operators, "invalid" for any other.
  std::string_view String() const;

  bool operator==(const QueryOp&) const = default;

 private:
  std::string text_;
};

inline const QueryOp OpAnd{"and"};
inline const QueryOp OpOr{"or"};
inline const QueryOp OpNot{"not"};
inline const QueryOp OpMatch{"match"};

// The text lower-cased and trimmed: "and", "or" and "not" map to themselves, all else to "match".
QueryOp QueryOpFromString(std::string_view text);

struct QueryNode {
  QueryOp Op;
  std::string Cat;    // category text, possibly with wildcards
  std::string CatRE;  // category as a regular expression, without its slashes
  std::string CatMI;  // match kind of Cat: "", "default", "exact", "re" or "graphite"
  std::string Val;
  std::string ValRE;
  std::string ValMI;
  std::vector<std::unique_ptr<QueryNode>> Nodes;  // operands of "and", "or" and "not", in order

  // {"op","cat","cat_re","cat_mi","val","val_re","val_mi","args"}, empty fields left out.
  json::Value ToJSON() const;

  // The tag-query text of the node; empty when nothing renders.
  std::string LumbraQuery(bool uuidOnly) const;

  // The map the web interface reads: "op" ("literal" for a match), "key" and "value" of a match,
  // and "param_<i>" for the i-th child.
  json::Value UIMap() const;

  // The category is one the time-series database indexes by check UUID.
  bool UUIDOnlyTag() const;
  // The category is one only this API understands ("__active", "__check_active").
  bool APIOnlyTag() const;
};

// A category or value of more than two characters between slashes becomes a regular expression;
// a leading "[default]", "[exact]", "[re]" or "[graphite]" of a plain one becomes its match kind.
std::unique_ptr<QueryNode> NewQueryNode(QueryOp op, std::string_view cat, std::string_view val,
                                        std::vector<std::unique_ptr<QueryNode>> nodes = {});

struct MatchKind {
  std::string kind;
  std::string rest;
};
// Splits a leading match kind off the text; no kind leaves the text unchanged.
MatchKind parseMatchImpl(std::string_view text);

struct QueryTree {
  std::unique_ptr<QueryNode> Root;

  // {"root": ...}, the root left out when absent.
  json::Value ToJSON() const;
  std::string LumbraQuery(bool builtInOnly) const;
  // "metric" from the root's last "__name" match, "filter" from its first operator child; absent
  // when the root is absent or has no children.
  std::optional<json::Value> UIMap() const;
};

// A tree whose root is an empty "and" node.
QueryTree NewQueryTree();

// Marks quoted wildcards as literal: "?" becomes "÷" and "*" becomes "°".
std::string escapeWC(std::string_view text);

// Prepares a text for the tag query: regular-expression characters are escaped when the text
// holds wildcards, and the literal markers become their characters again.
std::string escapeRE(std::string_view text);

}  // namespace dravik::search
