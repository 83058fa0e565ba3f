/*
 * Builds the nodes of a search tree, writes them as JSON and prepares term texts for the tag
 * query. NewQueryNode passes category and value alike through setTerm, which sorts each into a
 * plain text or a regular expression and splits off a match kind. escapeWC and escapeRE work as a
 * pair: the first replaces wildcards with marker characters, the second turns the markers back.
 */
#include "search/query_tree.h"

#include <array>

#include <nlohmann/json.hpp>

namespace dravik::search {
namespace {

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so replacing "(" by "\(" does not find its own
  // result again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Splits the text into a regular expression (between slashes) or a plain text with its match kind.
void setTerm(std::string_view text, std::string& plain, std::string& re, std::string& kind) {
  // Two slashes alone stay plain text; "/a/" is the shortest regular expression and is stored as
  // "a".
  if (text.size() > 2 && text.front() == '/' && text.back() == '/') {
    re = std::string(text.substr(1, text.size() - 2));
  } else {
    plain = std::string(text);
  }
  auto split = parseMatchImpl(plain);
  kind = std::move(split.kind);
  plain = std::move(split.rest);
}

}  // namespace

// For a known operator the view points into text_, so it must not outlive the QueryOp.
std::string_view QueryOp::String() const {
  if (text_ == "and" || text_ == "or" || text_ == "not" || text_ == "match") return text_;
  return "invalid";
}

QueryOp QueryOpFromString(std::string_view text) {
  std::string lower(trimBlanks(text));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "or" || lower == "and" || lower == "not") return QueryOp(lower);
  return OpMatch;
}

MatchKind parseMatchImpl(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKinds{{
      {"[default]", "default"},
      {"[exact]", "exact"},
      {"[re]", "re"},
      {"[graphite]", "graphite"},
  }};
  for (const auto& [prefix, kind] : kKinds) {
    // One prefix at most is split off: "[re][exact]x" gives the kind "re" and the rest "[exact]x".
    if (text.starts_with(prefix)) return {std::string(kind), std::string(text.substr(prefix.size()))};
  }
  return {"", std::string(text)};
}

std::unique_ptr<QueryNode> NewQueryNode(QueryOp op, std::string_view cat, std::string_view val,
                                        std::vector<std::unique_ptr<QueryNode>> nodes) {
  auto node = std::make_unique<QueryNode>();
  node->Op = std::move(op);
  node->Nodes = std::move(nodes);
  setTerm(cat, node->Cat, node->CatRE, node->CatMI);
  setTerm(val, node->Val, node->ValRE, node->ValMI);
  return node;
}

QueryTree NewQueryTree() { return QueryTree{NewQueryNode(OpAnd, "", "")}; }

bool QueryNode::UUIDOnlyTag() const { return Cat == "__name" || Cat == "__check_name" || Cat == "__check_uuid"; }

bool QueryNode::APIOnlyTag() const { return Cat == "__active" || Cat == "__check_active"; }

json::Value QueryNode::ToJSON() const {
  json::Value out = json::Value::object();
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  // Text() keeps an unknown operator as it was given, where String() would write "invalid".
  put("op", Op.Text());
  put("cat", Cat);
  put("cat_re", CatRE);
  put("cat_mi", CatMI);
  put("val", Val);
  put("val_re", ValRE);
  put("val_mi", ValMI);
  if (!Nodes.empty()) {
    json::Value args = json::Value::array();
    // A null child becomes a JSON null, so the later operands keep their positions.
    for (const auto& child : Nodes) args.push_back(child ? child->ToJSON() : json::Value());
    out["args"] = std::move(args);
  }
  return out;
}

json::Value QueryTree::ToJSON() const {
  json::Value out = json::Value::object();
  if (Root) out["root"] = Root->ToJSON();
  return out;
}

std::string escapeWC(std::string_view text) {
  std::string out(text);
  replaceAll(out, "?", "÷");
  replaceAll(out, "*", "°");
  return out;
}

std::string escapeRE(std::string_view text) {
  std::string out(text);
  // Wildcards already escaped are parked as « and », which hides them from the wildcard test and
  // keeps their backslash from being doubled.
  replaceAll(out, "\\?", "«");
  replaceAll(out, "\\*", "»");
  // The markers take two bytes each in UTF-8 and are searched as whole strings, since
  // find_first_of would match either byte alone.
  bool wildcard = out.find_first_of("?*") != std::string::npos || out.find("÷") != std::string::npos ||
                  out.find("°") != std::string::npos;
  // Without a wildcard the special characters stay as they are: "a+b" is unchanged, while "a+b*"
  // becomes "a\+b*".
  if (wildcard) {
    // The backslash goes first so that the backslashes added for the others are not doubled.
    for (char special : std::string_view("\\^$|+()[]{}")) {
      const char from[] = {special, '\0'};
      const char to[] = {'\\', special, '\0'};
      replaceAll(out, from, to);
    }
  }
  replaceAll(out, "«", "\\?");
  replaceAll(out, "»", "\\*");
  replaceAll(out, "÷", "?");
  replaceAll(out, "°", "*");
  return out;
}

}  // namespace dravik::search
