// The tag-query rendering of a search tree. Categories and values travel base64-encoded, in the
// quoted form b"..." for texts and the slash form b/.../ for regular expressions, so no character
// of a user's text can change the structure of the query.
#include "search/query_tree.h"

#include "tolvarkit/base64.h"

namespace dravik::search {
namespace {

bool isSlashForm(std::string_view text) { return text.starts_with("b/") && text.ends_with("/"); }
bool isQuotedForm(std::string_view text) { return text.starts_with("b\"") && text.ends_with("\""); }

std::string slashForm(std::string_view re) {
  while (!re.empty() && re.front() == '/') re.remove_prefix(1);
  while (!re.empty() && re.back() == '/') re.remove_suffix(1);
  return "b/" + tolvarkit::EncodeBase64(re) + "/";
}

std::string termText(const std::string& plain, const std::string& re, bool starIsSpecial) {
  if (!re.empty()) {
    if (re.size() > 3 && isSlashForm(re)) return re;
    return slashForm(re);
  }
  if (plain.empty()) return "";
  if (starIsSpecial && plain == "*") return "*";
  if (plain.size() > 3 && (isSlashForm(plain) || isQuotedForm(plain))) return plain;
  return "b\"" + tolvarkit::EncodeBase64(escapeRE(plain)) + "\"";
}

// The match kind goes between the b and the opening quote or slash of an encoded form.
std::string withKind(std::string text, const std::string& kind) {
  if (kind.empty()) return text;
  if (isQuotedForm(text) || isSlashForm(text)) return "b[" + kind + "]" + text.substr(1);
  return "[" + kind + "]" + text;
}

}  // namespace

std::string QueryNode::LumbraQuery(bool uuidOnly) const {
  if (Op == OpAnd || Op == OpOr || Op == OpNot) {
    std::string joined;
    for (const auto& child : Nodes) {
      if (!child) continue;
      std::string part = child->LumbraQuery(uuidOnly);
      if (part.empty()) continue;
      if (!joined.empty()) joined += ',';
      joined += part;
    }
    if (joined.empty()) return "";
    return std::string(Op.String()) + "(" + joined + ")";
  }
  if (Op != OpMatch) return "";
  if (uuidOnly && !UUIDOnlyTag()) return "";
  if (APIOnlyTag()) return "*:*";
  std::string cat = withKind(termText(Cat, CatRE, true), CatMI);
  std::string val = withKind(termText(Val, ValRE, false), ValMI);
  if (val.empty()) return cat;
  return cat + ":" + val;
}

std::string QueryTree::LumbraQuery(bool builtInOnly) const {
  if (!Root) return "";
  return Root->LumbraQuery(builtInOnly);
}

}  // namespace dravik::search
