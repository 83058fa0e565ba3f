// A compact text of a search tree for table-driven tests: operators as "and(...)", matches as
// "[cat=val]" with regular expressions between slashes and match kinds as "<kind>".
#pragma once

#include <string>

#include "search/query_tree.h"

namespace dravik::search {

inline std::string DumpTerm(const std::string& plain, const std::string& re, const std::string& kind) {
  std::string out = kind.empty() ? "" : "<" + kind + ">";
  return out + (re.empty() ? plain : "/" + re + "/");
}

inline std::string Dump(const QueryNode& node) {
  if (node.Op == OpMatch) {
    return "[" + DumpTerm(node.Cat, node.CatRE, node.CatMI) + "=" + DumpTerm(node.Val, node.ValRE, node.ValMI) + "]";
  }
  std::string out = node.Op.Text() + "(";
  for (std::size_t i = 0; i < node.Nodes.size(); ++i) {
    if (i > 0) out += ",";
    out += Dump(*node.Nodes[i]);
  }
  return out + ")";
}

}  // namespace dravik::search
