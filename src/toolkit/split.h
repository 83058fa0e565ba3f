// Splitting a text at every separator, keeping empty parts, as the credential formats need.
#pragma once

#include <string_view>
#include <vector>

namespace dravik::toolkit {

// "a::b" split at ':' gives "a", "", "b"; a text without the separator gives itself.
inline std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace dravik::toolkit
