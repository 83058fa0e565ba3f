#include "search/detail/scan.h"

#include <fmt/format.h>

#include "tolvarkit/metric_name.h"

namespace dravik::search::detail {

errors::Error tooDeep(std::source_location where) {
  return errors::New(errors::ErrInvalidValue, fmt::format("search query nested deeper than {} levels", kMaxSearchDepth),
                     where);
}

errors::Error unreadFailed(std::source_location where) {
  return errors::New(errors::ErrBuffer, "unable to unread to scan buffer", where);
}

tolvarkit::RuneReader searchReader(std::string_view text) {
  return tolvarkit::RuneReader(std::string(text.substr(0, text.find('\0'))));
}

std::string scanQuoted(tolvarkit::RuneReader& r, char32_t close, std::optional<char32_t> escape) {
  std::string out;
  while (true) {
    char32_t c = r.Read();
    if (c == 0 || c == close) return out;
    if (escape && c == *escape) {
      char32_t next = r.Read();
      if (next != close) tolvarkit::AppendRune(out, c);
      if (next == 0) return out;
      tolvarkit::AppendRune(out, next);
      continue;
    }
    tolvarkit::AppendRune(out, c);
  }
}

errors::Result<std::unique_ptr<QueryNode>> splitStreamTags(std::string_view category, std::string_view text) {
  auto name = tolvarkit::ParseMetricName(text);
  if (!name) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{name.error().Text(), {}}, errors::ErrParser,
                                               "unable to parse metric stream tags"));
  }
  auto node = NewQueryNode(OpAnd, "", "");
  node->Nodes.push_back(NewQueryNode(OpMatch, category, name->Name));
  for (const auto& tag : name->StreamTags) node->Nodes.push_back(NewQueryNode(OpMatch, tag.Category, tag.Value));
  return node;
}

}  // namespace dravik::search::detail
