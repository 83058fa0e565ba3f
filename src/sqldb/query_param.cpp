// Converting a search or filter value into a parameter, and rendering the condition that compares
// a field with it.
#include <fmt/format.h>

#include "sqldb/detail/decimal.h"
#include "sqldb/detail/special_fields.h"
#include "sqldb/query.h"
#include "tolvarkit/base64.h"
#include "toolkit/parse_number.h"

namespace dravik::sqldb {
namespace {

// The search goes on after the inserted text, so a replacement that contains the searched text,
// such as "%" to "\%", is not replaced again without end. The searched text must not be empty.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The default argument is evaluated at the call, so the error carries the caller's position and
// not this function's.
errors::Error invalid(std::string message, std::source_location where = std::source_location::current()) {
  return errors::New(errors::ErrInvalidValue, std::move(message), where);
}

errors::Error numberError(std::string_view value, std::string message,
                          std::source_location where = std::source_location::current()) {
  return errors::WrapForeign(errors::Foreign{"invalid number \"" + std::string(value) + "\"", {}},
                             errors::ErrInvalidValue, std::move(message), where);
}

// The characters the time-series database takes unencoded in a tag category; values also take
// ":" and "=".
bool isPlainTagChar(unsigned char c, bool value) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (std::string_view("`+!@#$%^&\"'/?._-").find(static_cast<char>(c)) != std::string_view::npos) return true;
  return value && (c == ':' || c == '=');
}

// A part is encoded whole as soon as one character is not plain: "a b" becomes b"YSBi". Text that
// already starts with b" is taken as encoded and kept.
std::string encodeTagPart(std::string_view text, bool value) {
  if (text.starts_with("b\"")) return std::string(text);
  for (unsigned char c : text) {
    if (!isPlainTagChar(c, value)) return "b\"" + tolvarkit::EncodeBase64(text) + "\"";
  }
  return std::string(text);
}

// "%category:value%" over the stream tags as the alert stores them.
errors::Result<std::string> streamTagPattern(std::string_view value) {
  // Only the first colon splits, so "a:b:c" has the value "b:c". Both "env" and "env:" give
  // "%env%", and ":x" is refused for its empty category.
  auto colon = value.find(':');
  std::string_view category = value.substr(0, colon);
  std::string_view tagValue = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
  if (category.empty()) return std::unexpected(invalid("invalid stream tags search"));
  std::string pattern = "%" + encodeTagPart(category, false);
  if (!tagValue.empty()) pattern += ":" + encodeTagPart(tagValue, true);
  return pattern + "%";
}

std::string columnOf(const Field& field) {
  if (!field.Expression.empty()) return field.Expression;
  if (!field.Table.empty()) return field.Table + "." + field.Name;
  return field.Name;
}

}  // namespace

// The order of the steps carries the meaning. LIKE's own characters are escaped before "*" and "?"
// turn into them, and escaped wildcards wait as "»" and "«" until the live ones are converted. For
// example a\*b*_ becomes a\*b*\_, then a»b*\_, then a»b%\_, and ends as a*b%\_.
std::string escapeWildcards(std::string_view text) {
  std::string out(text);
  replaceAll(out, "%", "\\%");
  replaceAll(out, "_", "\\_");
  replaceAll(out, "\\?", "«");
  replaceAll(out, "\\*", "»");
  replaceAll(out, "*", "%");
  replaceAll(out, "?", "_");
  replaceAll(out, "«", "?");
  replaceAll(out, "»", "*");
  replaceAll(out, "÷", "?");
  replaceAll(out, "°", "*");
  return out;
}

// Gives false when the condition needs no parameter; formatParam tests for the same cases and then
// names no placeholder, so the two must be changed together. Conversion comes before the push, so
// a refused value leaves Params and Count as they were.
errors::Result<bool> Query::addParam(const Field& field, std::string_view rawValue, bool regex) {
  if (detail::isAlertActive(field)) return false;
  std::string value(detail::trimBlanks(rawValue));
  if (detail::equalsIgnoreCase(value, "null")) return false;
  if (!field.CID.empty()) {
    if (auto at = value.find(field.CID); at != std::string::npos) value.erase(at, field.CID.size());
  }
  // PostgreSQL texts hold no NUL; the value would be cut short on its way to the server.
  if (value.find('\0') != std::string::npos) return std::unexpected(invalid("invalid NUL character in search value"));

  // A regular expression keeps its text: "*" and "?" are its own operators there.
  const bool wildcard = !regex && detail::hasWildcard(value);
  Param param;
  if (detail::isAlertSignature(field)) {
    auto pattern = streamTagPattern(value);
    if (!pattern) return std::unexpected(pattern.error());
    param = std::move(*pattern);
  } else {
    switch (field.Type) {
      case FieldString:
      case FieldArray:
        // An empty value becomes the pattern "%", which under LIKE matches any text but not NULL.
        param = wildcard ? escapeWildcards(value) : value.empty() ? std::string("%") : value;
        break;
      case FieldInt:
        if (wildcard || regex) {
          param = wildcard ? escapeWildcards(value) : value;
        } else if (value.empty()) {
          // The parameter is text here, which fits the LIKE that parseMatch gives for an empty
          // value: formatParam then compares the column's text.
          param = std::string("%");
        } else if (auto number = detail::parseDecimal(value)) {
          param = *number;
        } else {
          return std::unexpected(numberError(value, "unable to parse integer param"));
        }
        break;
      case FieldFloat:
        if (wildcard || regex) {
          param = wildcard ? escapeWildcards(value) : value;
        } else if (value.empty()) {
          param = std::string("%");
        } else if (auto number = toolkit::ParseFloat(value)) {
          param = *number;
        } else {
          return std::unexpected(numberError(value, "unable to parse float param"));
        }
        break;
      case FieldBool:
        if (wildcard) return false;
        if (value.empty()) {
          param = true;
        } else if (auto flag = toolkit::ParseBool(value)) {
          param = *flag;
        } else {
          return std::unexpected(invalid("unable to parse bool param"));
        }
        break;
      case FieldTime: {
        auto seconds = wildcard || value.empty() ? std::nullopt : detail::parseDecimal(value);
        if (!seconds) return std::unexpected(numberError(value, "unable to parse time param"));
        // A strict bound is moved by one second so that the named second itself matches: "<" with
        // 100 sends 101, and ">" with 100 sends 99.
        if (field.Op == "<") *seconds += 1;
        if (field.Op == ">") *seconds -= 1;
        param = *seconds;
        break;
      }
      default:
        return std::unexpected(invalid("invalid search field type " + field.String()));
    }
  }
  if (field.Type == FieldTime && RangeLimit > 0 && detail::isAlertOccurredOn(field)) {
    // Read before the push, so the size is the zero-based index this parameter is about to get;
    // timeWindow uses it to overwrite the value.
    if (field.Op.starts_with("<")) MaxRangeParam = static_cast<std::int64_t>(Params.size());
    if (field.Op.starts_with(">")) MinRangeParam = static_cast<std::int64_t>(Params.size());
  }
  Params.push_back(std::move(param));
  // Placeholders count from 1, so Params[n - 1] belongs to $n as long as Count and the size rise
  // together.
  ++Count;
  return true;
}

errors::Result<std::string> Query::formatParam(const Field& field, std::string_view givenOp, std::string_view value,
                                               bool regex) {
  if (detail::isAlertActive(field)) return "";
  std::string column = columnOf(field);
  if (detail::equalsIgnoreCase(detail::trimBlanks(value), "null")) return "(" + column + " IS NULL)";

  const bool wildcard = !regex && detail::hasWildcard(value);
  // Names the newest parameter, so addParam must have run just before for the same value.
  std::string placeholder = fmt::format("${}", Count);
  std::string op(givenOp);
  switch (field.Type) {
    case FieldString:
      if (detail::isAlertSignature(field)) {
        op = "LIKE";
      } else if (op.empty()) {
        op = field.Name.find("_uuid") != std::string::npos ? "=" : "LIKE";
      }
      break;
    case FieldInt:
    case FieldFloat:
      // Patterns compare the number's text.
      if (op == "LIKE" || regex) {
        column += "::text";
      } else if (op.empty()) {
        op = "=";
      }
      break;
    case FieldBool:
      // Holds for both values but not for NULL. addParam appended nothing in this case, so no
      // placeholder may appear.
      if (wildcard) return fmt::format("({0} = true OR {0} = false)", column);
      op = "=";
      break;
    case FieldTime:
      // May narrow the bound already stored in Params; the placeholder's number stays the same.
      timeWindow(field, value);
      placeholder = "to_timestamp(" + placeholder + ")";
      break;
    case FieldArray: {
      // An exact value is tested against the array directly, as in "($2 = ANY(t.tags))"; the given
      // operator plays no part for arrays.
      if (!wildcard && !regex) return fmt::format("({} = ANY({}))", placeholder, column);
      // A pattern is tested against each element's text.
      std::string_view compare = regex ? "~" : "LIKE";
      if (!field.Expression.empty()) {
        return fmt::format(
            "(EXISTS (SELECT * FROM (SELECT UNNEST({0})::text) expr_{1}(val) WHERE expr_{1}.val {2} ${1} LIMIT 1))",
            field.Expression, Count, compare);
      }
      return fmt::format(
          "(EXISTS (SELECT * FROM (SELECT UNNEST({0})::text) vals_{1}(val) WHERE vals_{1}.val {2} ${3} LIMIT 1))",
          column, field.Name, compare, Count);
    }
    default:
      return std::unexpected(invalid("invalid search field type " + field.String()));
  }
  // The field's own Op has the last word: a time field with Op ">=" and a given "=" yields "(t.at
  // >= to_timestamp($3))".
  if (!field.Op.empty()) op = field.Op;
  return fmt::format("({} {} {})", column, op, placeholder);
}

}  // namespace dravik::sqldb
