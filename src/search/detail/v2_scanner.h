// The tokens of search grammar v2. Blanks are no tokens: they belong to tag tokens, which are
// trimmed. The scanner starts out expecting a value, so the first word of a search is a value.
#pragma once

#include "search/detail/scan.h"

namespace dravik::search::detail {

class v2Scanner {
 public:
  explicit v2Scanner(std::string_view text) : r_(searchReader(text)) {}

  errors::Result<token> scan();

  char32_t read() { return r_.Read(); }
  bool unread() { return r_.Unread(); }

 private:
  errors::Result<token> scanTagToken();

  tolvarkit::RuneReader r_;
  bool cat_ = false;
};

}  // namespace dravik::search::detail
