#include "json/cut_text.h"

namespace dravik::json {

std::string CutText(std::string_view text, std::size_t most) {
  if (text.size() <= most) return std::string(text);
  // A cut inside a character moves back to its first byte; bytes that form no character are cut
  // where the limit falls.
  auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  std::size_t start = most;
  for (int back = 0; back < 3 && start > 0 && continuation(start); ++back) --start;
  const auto lead = static_cast<unsigned char>(text[start]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  const std::size_t end = lead >= 0xC0 && start + length > most ? start : most;
  std::string out(text.substr(0, end));
  out += "... [cut, ";
  out += std::to_string(text.size());
  out += " bytes in all]";
  return out;
}

}  // namespace dravik::json
