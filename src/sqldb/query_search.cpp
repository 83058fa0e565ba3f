// The search expression as SQL conditions: the tree of either grammar is walked, each match term
// becomes a condition on the field its category names, and the alert list gets its time window.
#include <utility>

#include "search/v2_parser.h"
#include "search/v3_parser.h"
#include "sqldb/detail/decimal.h"
#include "sqldb/detail/special_fields.h"
#include "sqldb/query.h"
#include "toolkit/utf8.h"

namespace dravik::sqldb {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// "cases.priority IN ('1','3')": the digits are the only request text placed in a statement, so
// each one is checked.
errors::Result<std::string> severityCondition(std::string_view value) {
  // An empty list would give "IN ()", which PostgreSQL does not accept.
  if (value.empty()) return std::unexpected(errors::New(errors::ErrInvalidValue, "empty severity search value"));
  std::string list;
  // Each character must be a digit of the range, with no separators: "13" gives '1','3', and "1,3"
  // is refused at the comma. A repeated digit is listed twice, which does not change what IN
  // matches.
  while (!value.empty()) {
    auto c = toolkit::DecodeChar(value);
    if (c.value < '1' || c.value > '5') {
      std::string shown;
      toolkit::AppendChar(shown, c.value);
      return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid severity search value: " + shown));
    }
    if (!list.empty()) list += ',';
    list += '\'';
    list += static_cast<char>(c.value);
    list += '\'';
    value.remove_prefix(c.size);
  }
  return "cases.priority IN (" + list + ")";
}

}  // namespace

errors::Status Query::parseSearch() {
  std::string primary;
  for (const auto& field : Fields) {
    if (field.Primary) {
      primary = field.Name;
      break;
    }
  }
  // Holds this error only until one of the two branches assigns the parser's result. A Ver other
  // than "v3", the empty one included, takes the v2 branch.
  errors::Result<search::QueryTree> tree = std::unexpected(errors::New(errors::ErrInvalidValue, "no search"));
  if (Req->Ver == "v3") {
    search::V3Parser parser(Req->Search);
    parser.Primary = primary;
    tree = parser.Parse();
    if (!tree) {
      return std::unexpected(errors::Wrap(tree.error(), errors::ErrInvalidValue, "invalid v3 search query " + Req->Search));
    }
  } else {
    search::V2Parser parser(Req->Search, primary);
    tree = parser.Parse();
    if (!tree) {
      return std::unexpected(errors::Wrap(tree.error(), errors::ErrInvalidValue, "invalid v2 search query " + Req->Search));
    }
  }
  auto condition = parseSearchNode(tree->Root.get(), true);
  if (!condition) return std::unexpected(condition.error());
  if (!condition->empty()) appendCondition(*condition);
  return {};
}

// Walks the tree depth first, so parameters are numbered in the order of the terms. An empty
// string means no condition, and the parent leaves such a child out instead of joining it. Only
// parseSearch passes root as true, so the time window is added at the outermost level and not
// again inside.
errors::Result<std::string> Query::parseSearchNode(const search::QueryNode* node, bool root) {
  if (node == nullptr) return "";
  if (node->Op == search::OpMatch) return parseMatch(*node);
  const bool isNot = node->Op == search::OpNot;
  if (!isNot && node->Op != search::OpAnd && node->Op != search::OpOr) return "";

  std::vector<std::string> conditions;
  for (const auto& child : node->Nodes) {
    auto condition = parseSearchNode(child.get(), false);
    if (!condition) return condition;
    if (!condition->empty()) conditions.push_back(std::move(*condition));
  }
  std::vector<std::string> window;
  if (root && RangeLimit > 0) {
    // Runs after the children, because their time terms have by now set the bounds that
    // windowConditions completes.
    auto added = windowConditions();
    if (!added) return std::unexpected(added.error());
    window = std::move(*added);
  }

  std::string own;
  if (!conditions.empty()) {
    own = isNot ? "(NOT " + conditions.front() + ")"
                : "(" + join(conditions, node->Op == search::OpOr ? " OR " : " AND ") + ")";
  }
  if (window.empty()) return own;
  if (node->Op == search::OpAnd) {
    conditions.insert(conditions.end(), window.begin(), window.end());
    return "(" + join(conditions, " AND ") + ")";
  }
  // A root turned "or" still keeps its results inside the window.
  if (!own.empty()) window.insert(window.begin(), own);
  return "(" + join(window, " AND ") + ")";
}

errors::Result<std::string> Query::parseMatch(const search::QueryNode& node) {
  const bool regex = !node.ValRE.empty();
  const std::string& value = regex ? node.ValRE : node.Val;
  // An exact value compares with "=", a wildcard or an empty value with LIKE. On a text field
  // "web" is sent as it is, "web*" as "web%", and an empty value as "%", which asks only that the
  // field is not NULL.
  std::string op = regex ? "~" : (!node.Val.empty() && !detail::hasWildcard(node.Val) ? "=" : "LIKE");

  const Field* field = FindField(Fields, node.Cat);
  if (field == nullptr) {
    // Any other category is a tag of the record, kept as "category:value" in its tags column.
    const Field* tags = FindField(Fields, "tags");
    if (tags == nullptr) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid search term"));
    // With Count at 0 and an array column "t.tags", category "env" with value "prod" sends
    // "env:prod" and gives "($1 = ANY(t.tags))"; without a value the bare category is sent.
    std::string term = value.empty() ? node.Cat : node.Cat + ":" + value;
    if (auto added = addParam(*tags, term, regex); !added) return std::unexpected(added.error());
    return formatParam(*tags, "ANY", term, regex);
  }
  if (detail::isAlertActive(*field)) {
    // An asterisk asks for both states, so no condition is made. Any other value except "0" and
    // "false", the empty one included, selects rows that are not cleared.
    if (value == "*") return "";
    if (value == "0" || detail::equalsIgnoreCase(value, "false")) return "cases.cleared_on IS NOT NULL";
    return "cases.cleared_on IS NULL";
  }
  if (detail::isBrokerGroupType(*field)) {
    return detail::equalsIgnoreCase(value, "qorvanta") ? "tavo_groups.account_id IS NULL"
                                                       : "tavo_groups.account_id IS NOT NULL";
  }
  if (detail::isAlertSeverity(*field)) return severityCondition(value);
  if (auto added = addParam(*field, value, regex); !added) return std::unexpected(added.error());
  return formatParam(*field, op, value, regex);
}

// Keeps the window no wider than RangeLimit while bounds arrive one at a time from formatParam.
// With a RangeLimit of 3600, an end of 7200 sets MinRange to 3600; a later start of 1000 is not
// above that, so its parameter is rewritten to 3600, while a start of 5000 is kept. The other
// order works alike: a start of 1000 caps a later end of 7200 at 4600.
void Query::timeWindow(const Field& field, std::string_view value) {
  if (RangeLimit <= 0 || !detail::isAlertOccurredOn(field)) return;
  auto bound = detail::parseDecimal(detail::trimBlanks(value));
  if (!bound) return;
  auto setParam = [this](std::int64_t index, std::int64_t seconds) {
    if (index >= 0 && static_cast<std::size_t>(index) < Params.size()) Params[index] = seconds;
  };
  if (field.Op.find('<') != std::string::npos) {
    if (MaxRange == 0 || *bound < MaxRange) MaxRange = *bound;
    if (MinRange == 0) MinRange = MaxRange - RangeLimit;
    // Repeats addParam's shift of one second for "<", because this write replaces the value that
    // addParam had shifted.
    setParam(MaxRangeParam, MaxRange + (field.Op == "<" ? 1 : 0));
    MaxRangeOk = true;
  } else if (field.Op.find('>') != std::string::npos) {
    if (MinRange == 0 || *bound > MinRange) MinRange = *bound;
    if (MaxRange == 0) MaxRange = MinRange + RangeLimit;
    setParam(MinRangeParam, MinRange - (field.Op == ">" ? 1 : 0));
    MinRangeOk = true;
  }
}

// The bounds the search did not give: the window ends at the given end, or RangeLimit after the
// start, which is RangeLimit before now when nothing was given.
errors::Result<std::vector<std::string>> Query::windowConditions() {
  std::vector<std::string> conditions;
  auto bound = [&](std::string_view name, std::string_view op, std::int64_t seconds) -> errors::Status {
    const Field* field = FindField(Fields, name);
    if (field == nullptr) return {};
    std::string value = std::to_string(seconds);
    if (auto added = addParam(*field, value); !added) return std::unexpected(added.error());
    auto condition = formatParam(*field, op, value);
    if (!condition) return std::unexpected(condition.error());
    if (!condition->empty()) conditions.push_back(std::move(*condition));
    return {};
  };
  if (!MinRangeOk) {
    if (MinRange == 0) MinRange = now() - RangeLimit;
    // This bound passes through formatParam and so reaches timeWindow, which for a start field
    // with ">" in its Op fills a MaxRange that is still 0; the test below then adds the end. With
    // now at 10000, a RangeLimit of 3600 and no bound given, the window runs from 6400 to 10000.
    if (auto status = bound("occurred_on_start", ">=", MinRange); !status) return std::unexpected(status.error());
  }
  // Also covers a search that gave only a start: a start of 1000 has set MaxRange to 4600, and
  // that end is added here.
  if (!MaxRangeOk && MaxRange != 0) {
    if (auto status = bound("occurred_on_end", "<=", MaxRange); !status) return std::unexpected(status.error());
  }
  return conditions;
}

}  // namespace dravik::sqldb
