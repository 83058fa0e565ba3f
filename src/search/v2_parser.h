// Version 2 of the search grammar, the default of the list endpoints: a primary value, optionally
// followed by parenthesised groups of "category:value" terms, as in 'cpu (host:web01, module:ping)'.
// A repeated category becomes an alternative: its terms are gathered under the node of its first
// use, which turns into "or". With the primary category "__name", short category names are
// translated to the time-series database's built-in tags ("host" -> "__check_target").
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "search/query_tree.h"

namespace dravik::search {

namespace detail {
class v2Scanner;
}

class V2Parser {
 public:
  // primary: the category of values written without one ("__name" when empty).
  explicit V2Parser(std::string_view text, std::string primary = {});
  ~V2Parser();
  V2Parser(V2Parser&&) noexcept;
  V2Parser& operator=(V2Parser&&) noexcept;

  // Parses the whole text; the root of the tree is an "and" node. Failures are "InvalidValue",
  // "Parser" or "Buffer" errors; no partial tree is returned.
  errors::Result<QueryTree> Parse();

  std::string Primary;

 private:
  errors::Status parse(QueryNode& node, int depth);
  errors::Status onValue(QueryNode& node, std::string text);
  void flush(QueryNode& node);

  std::unique_ptr<detail::v2Scanner> s_;
  bool pri_ = true;
  std::string name_;
  std::map<std::string, QueryNode*> terms_;
};

// The built-in tag of a short category name, or nothing.
const std::string* TranslateV2Term(std::string_view name);

}  // namespace dravik::search
