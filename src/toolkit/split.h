// Splitting a text at every separator, keeping empty parts, as the credential formats need, and
// joining parts again.
#pragma once

#include <string>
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

// The parts with the separator between each two: {"a", "", "b"} joined with "," gives "a,,b".
inline std::string JoinAll(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace dravik::toolkit
