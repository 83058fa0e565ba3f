/*
 * Builds the final text of a statement. Parse copies Base into SQL, lets parseSearch and
 * parseFilter append conditions and parameters, and then adds the tail that Type calls for. A
 * condition with a value is made in two steps, addParam and then formatParam, which share Count as
 * the number of the newest placeholder. Conditions must come before the tail, because a WHERE
 * cannot follow ORDER BY or LIMIT. Filter and order names are looked up in Fields, and the column
 * text put into SQL comes from the entry found there.
 */
#include "sqldb/query.h"

#include <chrono>

#include "sqldb/detail/decimal.h"
#include "sqldb/detail/special_fields.h"

namespace dravik::sqldb {
namespace {

std::vector<std::string_view> splitComma(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Empty pieces are kept: "a,,b" gives "a", "" and "b", and the empty one is then looked up like
  // any other name.
  while (true) {
    auto comma = text.find(',');
    pieces.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

std::string orderColumn(const Field& field) {
  return field.Table.empty() ? field.Name : field.Table + "." + field.Name;
}

}  // namespace

std::int64_t Query::now() const {
  if (Now) return Now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Query::appendCondition(std::string_view condition) {
  // Joined by what the statement already holds, not by how many parameters it has: conditions
  // such as null tests add none.
  SQL += SQL.find("WHERE") == std::string::npos ? " WHERE " : " AND ";
  SQL += condition;
}

errors::Status Query::Parse() {
  SQL = Base;
  // The runners take an empty SQL as not built yet, so clearing it leaves no half-built statement
  // that they would run.
  auto fail = [this](errors::Error error) -> errors::Status {
    SQL.clear();
    return std::unexpected(std::move(error));
  };
  std::string offset = " OFFSET 0";
  std::string order;

  if (Req && Type != QueryInsert && Type != QueryUpdate) {
    if (!Req->Search.empty()) {
      if (auto status = parseSearch(); !status) {
        return fail(errors::Wrap(status.error(), errors::ErrInvalidValue, "unable to parse query search"));
      }
    }
    for (const auto& [name, value] : Req->Filters) {
      if (!name.starts_with("f_")) continue;
      if (auto status = parseFilter(name, value); !status) {
        return fail(errors::Wrap(status.error(), errors::ErrInvalidValue, "unable to parse query filter"));
      }
    }
    // The request's size replaces any Limit the caller set, so a size of 0 leads to kDefaultLimit
    // below.
    Limit = Req->Size;
    if (Req->From != 0) offset = " OFFSET " + std::to_string(Req->From);
    std::string dir;
    if (detail::equalsIgnoreCase(Req->Dir, "asc")) dir = " ASC";
    if (detail::equalsIgnoreCase(Req->Dir, "desc")) dir = " DESC";
    if (!Req->Order.empty()) {
      for (std::string_view piece : splitComma(Req->Order)) {
        const Field* field = FindField(Fields, piece);
        if (field == nullptr) {
          return fail(errors::New(errors::ErrInvalidValue, "unable to parse query order value: " + std::string(piece)));
        }
        order += order.empty() ? " ORDER BY" : ",";
        // One direction serves each column: "a,b" with "desc" over table "t" gives " ORDER BY t.a
        // DESC, t.b DESC".
        order += " " + orderColumn(*field) + dir;
      }
    }
  }

  if (Limit <= 0) Limit = kDefaultLimit;
  // Clamped before the extra row is added, so the largest clause written here is LIMIT 1001.
  if (Limit > kMaxLimit) Limit = kMaxLimit;

  switch (Type) {
    case QuerySelect:
      // The words are looked for in the store's statement only: added conditions may hold them.
      if (!order.empty() && Base.find("ORDER BY") == std::string::npos) SQL += order;
      if (Base.find("LIMIT") == std::string::npos) {
        // One row beyond the limit tells the caller that more rows exist.
        SQL += Limit == 1 ? std::string(" LIMIT 1") : " LIMIT " + std::to_string(Limit + 1);
      }
      if (Base.find("OFFSET") == std::string::npos) SQL += offset;
      break;
    case QueryInsert:
    case QueryUpdate:
    case QueryDelete:
      if (!Fields.empty()) {
        bool first = true;
        for (const auto& field : Fields) {
          // Only fields of the first field's table are listed, by bare name; fields of other
          // tables are passed over.
          if (field.Table != Fields.front().Table) continue;
          SQL += first ? "\nRETURNING " : ", ";
          SQL += field.Name;
          first = false;
        }
      }
      break;
    case QueryExec:
      break;
  }

  // The text is tested as well as the Type, so a DELETE sent as QueryExec is held to the same
  // rule.
  if (Type == QueryDelete || SQL.find("DELETE") != std::string::npos) {
    if (SQL.find("WHERE ") == std::string::npos || Params.empty()) {
      return fail(errors::New(errors::ErrInvalidValue, "invalid delete query without parameters"));
    }
  }
  return {};
}

errors::Status Query::parseFilter(std::string_view name, std::string_view value) {
  static constexpr std::pair<std::string_view, std::string_view> kSuffixes[] = {
      {"_lt", "<"}, {"_gt", ">"}, {"_le", "<="}, {"_ge", ">="}, {"_has", "ANY"}, {"_wildcard", "LIKE"},
  };
  std::string_view rest = name.substr(2);
  std::string_view op = "=";
  for (const auto& [suffix, suffixOp] : kSuffixes) {
    if (rest.ends_with(suffix)) {
      rest.remove_suffix(suffix.size());
      op = suffixOp;
      break;
    }
  }
  const Field* field = FindField(Fields, rest);
  if (field == nullptr) {
    return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid search field: " + std::string(rest)));
  }
  if (detail::isBrokerGroupType(*field)) {
    appendCondition(detail::toLower(value) == "qorvanta" ? "tavo_groups.account_id IS NULL"
                                                         : "tavo_groups.account_id IS NOT NULL");
    return {};
  }
  // Must run before formatParam, which reads Count for its placeholder. With Count at 1,
  // "f_score_ge" with value "3" on an integer field "score" that has no table, expression or Op
  // appends 3, raises Count to 2 and gives "(score >= $2)".
  if (auto added = addParam(*field, value); !added) {
    return std::unexpected(errors::Wrap(added.error(), errors::ErrInvalidValue, "unable to add parameter"));
  }
  auto condition = formatParam(*field, op, value);
  if (!condition) return std::unexpected(condition.error());
  if (!condition->empty()) appendCondition(*condition);
  return {};
}

}  // namespace dravik::sqldb
