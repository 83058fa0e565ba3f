/*
 * Loads YAML text with yaml-cpp and converts the node tree to JSON by recursion, giving plain
 * scalars a type by their spelling; the root must be a mapping or empty, and exceptions come back
 * as error texts.
 */
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "config/detail/file_formats.h"
#include "toolkit/parse_number.h"

namespace dravik::config::detail {
namespace {

bool hasDigit(std::string_view text) { return text.find_first_of("0123456789") != std::string_view::npos; }

// A plain scalar takes the type its spelling names; a quoted one is always text.
json::Value resolveScalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  // yaml-cpp tags an untagged plain scalar "?" and a quoted one "!". A scalar with an explicit tag
  // therefore stays text too.
  if (node.Tag() != "?") return text;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  // A spelling with an underscore is not taken as an integer even if ParseInt reads it; it goes on
  // to the tests below.
  if (auto i = toolkit::ParseInt(text); i && text.find('_') == std::string::npos) return *i;
  if (text == ".inf" || text == ".Inf" || text == ".INF" || text == "+.inf") return std::numeric_limits<double>::infinity();
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -std::numeric_limits<double>::infinity();
  // Words without a digit, such as "nan" or "inf", stay text whatever ParseFloat would make of
  // them.
  if (hasDigit(text)) {
    if (auto f = toolkit::ParseFloat(text)) return *f;
  }
  return text;
}

json::Value fromNode(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json::Value out = json::Value::object();
      for (const auto& entry : node) {
        // JSON member names are text, so the key 1 becomes "1", and a sequence or mapping used as
        // a key is written out as YAML.
        std::string key = entry.first.IsScalar() ? entry.first.Scalar() : YAML::Dump(entry.first);
        out[key] = fromNode(entry.second);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      json::Value out = json::Value::array();
      for (const auto& child : node) out.push_back(fromNode(child));
      return out;
    }
    case YAML::NodeType::Scalar:
      return resolveScalar(node);
    default:
      return nullptr;
  }
}

}  // namespace

ParsedTable ReadYAMLTable(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty document counts as a table without entries, not as an error.
    if (root.IsNull()) return json::Value::object();
    if (!root.IsMap()) return std::unexpected("the document is not a mapping");
    return fromNode(root);
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace dravik::config::detail
