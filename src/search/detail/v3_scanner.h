// The tokens of search grammar v3. Before the first keyword a whole text, blanks included, is one
// value; inside keyword groups a category ends at ":" and a value at "," or ")".
#pragma once

#include "search/detail/scan.h"

namespace dravik::search::detail {

class v3Scanner {
 public:
  explicit v3Scanner(std::string_view text) : r_(searchReader(text)) {}

  errors::Result<token> scan();

  bool decB64 = true;

 private:
  char32_t read() { return r_.Read(); }
  bool unread() { return r_.Unread(); }
  std::optional<std::string> scanKeyword();
  errors::Result<token> scanTagToken();

  tolvarkit::RuneReader r_;
  bool kw_ = false;    // a keyword has been read; never cleared
  bool name_ = false;  // a ":" ends the current tag token
  bool cat_ = false;   // the next tag token is a category
};

}  // namespace dravik::search::detail
