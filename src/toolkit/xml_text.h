// Text written into XML documents of our own making: character data and attribute values with
// & < > " ' tab, line feed and carriage return as references.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dravik::toolkit {

// Appends the escaped text. Text that is not valid UTF-8, or holds a character XML 1.0 cannot
// carry, is refused: the answer is why, and nothing is appended.
std::optional<std::string> AppendXMLEscaped(std::string& out, std::string_view text);

}  // namespace dravik::toolkit
