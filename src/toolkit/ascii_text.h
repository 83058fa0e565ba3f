// Letter case and surrounding white space of texts read from requests, in ASCII as the request
// grammars define them.
#pragma once

#include <string>
#include <string_view>

namespace dravik::toolkit {

// The text with the ASCII letters A-Z lower-cased; other bytes unchanged.
inline std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text without the characters of the set at either end.
inline std::string_view TrimSet(std::string_view text, std::string_view set) {
  while (!text.empty() && set.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && set.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// The text without blanks, tabs, line ends, vertical tabs and form feeds at either end.
inline std::string_view TrimSpace(std::string_view text) { return TrimSet(text, " \t\n\r\v\f"); }

}  // namespace dravik::toolkit
