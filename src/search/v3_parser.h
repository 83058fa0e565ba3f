// Version 3 of the search grammar: a bare value, keyword groups such as
// 'and(__check_target:web01,not(__name:cpu*))', or a bare value followed by keyword groups.
// Categories are taken as written. Tokens written b"..." or b/.../ are base64: decoded, or kept in
// their encoded form so that the tag-query rendering passes them on unchanged.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "search/query_tree.h"

namespace dravik::search {

namespace detail {
class v3Scanner;
}

class V3Parser {
 public:
  explicit V3Parser(std::string_view text);
  ~V3Parser();
  V3Parser(V3Parser&&) noexcept;
  V3Parser& operator=(V3Parser&&) noexcept;

  // Whether base64 tokens are decoded (the default) or kept in their encoded form.
  void DecodeBase64(bool decode);

  // Parses the whole text; the root of the tree is an "and" node. Failures are "InvalidValue",
  // "Parser" or "Buffer" errors; no partial tree is returned.
  errors::Result<QueryTree> Parse();

  // The category of values written without one before the first keyword ("__name" when empty).
  std::string Primary;

 private:
  errors::Status parse(QueryNode& node, int depth);

  std::unique_ptr<detail::v3Scanner> s_;
  bool pri_ = true;
};

// A parser over the text with an empty primary category and base64 decoding on.
V3Parser NewV3Parser(std::string_view text);

}  // namespace dravik::search
