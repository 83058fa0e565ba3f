/*
 * Turns a search tree into nested JSON maps. A node becomes a map that holds the maps of its
 * children, while the whole tree is reduced to one metric and one filter taken from the root's
 * children.
 */
#include "search/query_tree.h"

#include <map>

#include <nlohmann/json.hpp>

namespace dravik::search {

json::Value QueryNode::UIMap() const {
  // Keys are added in sorted order, as every map of the system is written.
  std::map<std::string, json::Value> fields;
  fields["op"] = Op == OpMatch ? std::string("literal") : std::string(Op.String());
  if (Op == OpMatch) {
    // setTerm strips the slashes of a regular expression; putting them back tells it apart from
    // plain text.
    fields["key"] = CatRE.empty() ? Cat : "/" + CatRE + "/";
    fields["value"] = ValRE.empty() ? Val : "/" + ValRE + "/";
  }
  for (std::size_t i = 0; i < Nodes.size(); ++i) {
    // The map sorts these keys as text, so "param_10" comes before "param_2". A null child keeps
    // its number.
    fields["param_" + std::to_string(i)] = Nodes[i] ? Nodes[i]->UIMap() : json::Value();
  }
  json::Value out = json::Value::object();
  for (auto& [key, value] : fields) out[key] = std::move(value);
  return out;
}

std::optional<json::Value> QueryTree::UIMap() const {
  if (!Root || Root->Nodes.empty()) return std::nullopt;
  std::optional<std::string> metric;
  std::optional<json::Value> filter;
  for (const auto& child : Root->Nodes) {
    if (!child) continue;
    if (child->Op == OpMatch && child->Cat == "__name") {
      metric = child->Val;
    } else if (!filter && (child->Op == OpAnd || child->Op == OpOr || child->Op == OpNot)) {
      filter = child->UIMap();
    }
  }
  json::Value out = json::Value::object();
  if (filter) out["filter"] = std::move(*filter);
  if (metric) out["metric"] = std::move(*metric);
  return out;
}

}  // namespace dravik::search
