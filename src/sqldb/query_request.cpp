/*
 * Reads a raw URL query into a QueryRequest and writes a request out as JSON. ParseQueryRequest
 * decodes the text, then goes over the parameters once, comparing lower-cased names; the first bad
 * value ends the parse and the partly filled request is dropped. Names it does not know are passed
 * over without an error. ToJSON leaves out empty texts and zero numbers, so a field at its default
 * does not appear.
 */
#include "sqldb/query_request.h"

#include <nlohmann/json.hpp>

#include "sqldb/detail/decimal.h"
#include "toolkit/split.h"
#include "toolkit/url_query.h"

namespace dravik::sqldb {
namespace {

// "from" and "size": a decimal integer, 0 or more; an empty value leaves the field alone.
errors::Status readCount(const std::string& first, std::string_view name, std::int64_t& into) {
  std::string_view trimmed = detail::trimBlanks(first);
  if (trimmed.empty()) return {};
  // The message shows the value as it was sent, blanks included, while the number is read from the
  // trimmed text.
  std::string message = "invalid query " + std::string(name) + " value " + first;
  auto value = detail::parseDecimal(trimmed);
  if (!value) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{"invalid decimal integer \"" + std::string(trimmed) + "\"", {}},
                                               errors::ErrInvalidValue, std::move(message)));
  }
  if (*value < 0) return std::unexpected(errors::New(errors::ErrInvalidValue, std::move(message)));
  into = *value;
  return {};
}

}  // namespace

json::Value QueryRequest::ToJSON() const {
  json::Value out = json::Value::object();
  if (!Filters.empty()) {
    json::Value filters = json::Value::object();
    for (const auto& [name, value] : Filters) filters[name] = value;
    out["filters"] = std::move(filters);
  }
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  put("search", Search);
  put("extra", Extra);
  put("order", Order);
  put("dir", Dir);
  put("ver", Ver);
  if (From != 0) out["from"] = From;
  if (Size != 0) out["size"] = Size;
  return out;
}

errors::Result<QueryRequest> ParseQueryRequest(std::string_view rawQuery) {
  auto values = toolkit::ParseQuery(rawQuery);
  if (!values) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{values.error().message, {}}, errors::ErrInvalidValue,
                                               "unable to parse query " + std::string(rawQuery)));
  }
  QueryRequest req;
  for (const auto& [rawName, list] : *values) {
    if (list.empty()) continue;
    const std::string name = detail::toLower(rawName);
    const std::string& first = list.front();
    if (name == "dir") {
      std::string dir = detail::toLower(first);
      // An empty "dir" is refused here, whereas an empty "ver" passes its check below.
      if (dir != "asc" && dir != "desc") {
        return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid query direction value " + first));
      }
      req.Dir = std::move(dir);
    } else if (name == "ver") {
      std::string ver = detail::toLower(first);
      if (ver != "v2" && ver != "v3" && !ver.empty()) {
        return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid query version value " + first));
      }
      req.Ver = std::move(ver);
    } else if (name == "from") {
      if (auto status = readCount(first, "from", req.From); !status) return std::unexpected(status.error());
    } else if (name == "size") {
      if (auto status = readCount(first, "size", req.Size); !status) return std::unexpected(status.error());
    } else if (name == "extra") {
      req.Extra = toolkit::JoinAll(list, ",");
    } else if (name == "order") {
      // Repeated parameters add up: "order=a&order=b" reads the same as "order=a,b".
      req.Order = toolkit::JoinAll(list, ",");
    } else if (name == "search") {
      // Repeated search texts are joined with nothing between them, so "search=ab&search=cd" is
      // the search "abcd".
      req.Search = toolkit::JoinAll(list, "");
    }
    // An existing entry is kept by emplace: when "f_A" and "f_a" both appear, they share the
    // lower-cased name and the one met first wins.
    if (name.starts_with("f_")) req.Filters.emplace(name, first);
  }
  return req;
}

}  // namespace dravik::sqldb
