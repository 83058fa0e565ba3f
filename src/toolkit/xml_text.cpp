/*
 * Checks the whole text first and escapes it in a second pass, so a refusal leaves the output as
 * it was.
 */
#include "toolkit/xml_text.h"

#include "toolkit/utf8.h"

namespace dravik::toolkit {

std::optional<std::string> AppendXMLEscaped(std::string& out, std::string_view text) {
  if (ToValidUTF8(text) != text) return std::string("invalid UTF-8 in text");
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Below 0x20 only tab, line feed and carriage return are XML characters.
    if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) return std::string("character not allowed in XML");
  }
  out.reserve(out.size() + text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // Written raw, a tab or line feed in an attribute value would be read back as a space, and a
      // carriage return in character data as a line feed.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return std::nullopt;
}

}  // namespace dravik::toolkit
