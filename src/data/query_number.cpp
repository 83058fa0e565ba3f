/*
 * Reads one query-string value as an optional number: blank text succeeds with none, so a caller
 * can tell a missing number from a written 0.
 */
#include "data/query_number.h"

#include <fmt/format.h>

#include "request/detail/text_values.h"
#include "toolkit/ascii_text.h"

namespace dravik::data {

errors::Result<std::optional<std::int64_t>> queryNumber(std::string_view value, std::string_view name) {
  const std::string_view text = toolkit::TrimSpace(value);
  if (text.empty()) return std::optional<std::int64_t>();
  request::detail::IntTextFailure why;
  auto parsed = request::detail::ParseDecimalInt64(text, &why);
  if (!parsed) {
    // The parser's reason becomes the cause, under a message naming the parameter.
    return std::unexpected(errors::WrapForeign(errors::Foreign{fmt::format("parsing \"{}\": {}", text, why.reason), {}},
                                               errors::ErrInvalidValue, fmt::format("invalid query {} value", name)));
  }
  return std::optional<std::int64_t>(*parsed);
}

}  // namespace dravik::data
