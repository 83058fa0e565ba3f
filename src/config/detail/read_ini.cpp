// [section] headers and key = value (or key: value) lines; ";" and "#" start comment lines.
// Entries before the first header belong to the section "DEFAULT".
#include <nlohmann/json.hpp>

#include "config/detail/file_formats.h"

namespace dravik::config::detail {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view unquote(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

ParsedTable ReadINITable(std::string_view text) {
  json::Value table = json::Value::object();
  std::string section = "DEFAULT";
  std::size_t pos = 0;
  int lineNumber = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNumber;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        return std::unexpected("line " + std::to_string(lineNumber) + ": malformed section header");
      }
      section = std::string(trim(line.substr(1, line.size() - 2)));
      if (!table.contains(section)) table[section] = json::Value::object();
      continue;
    }
    std::size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return std::unexpected("line " + std::to_string(lineNumber) + ": expected key = value");
    }
    std::string key(trim(line.substr(0, sep)));
    if (key.empty()) return std::unexpected("line " + std::to_string(lineNumber) + ": empty key");
    table[section][key] = std::string(unquote(trim(line.substr(sep + 1))));
  }
  return table;
}

}  // namespace dravik::config::detail
