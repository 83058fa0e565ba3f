// [section] headers and key = value (or key: value) lines; ";" and "#" start comment lines.
// Entries before the first header belong to the section "DEFAULT".
#include <nlohmann/json.hpp>

#include "config/detail/file_formats.h"
#include "config/detail/text_lines.h"

namespace dravik::config::detail {
namespace {

// A lone quote mark is both front and back, so the size test keeps it as text. The caller trims
// first, so blanks inside the quotes survive.
std::string_view unquote(std::string_view s) {
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

ParsedTable ReadINITable(std::string_view text) {
  json::Value table = json::Value::object();
  std::string section = "DEFAULT";
  TextLines lines(text);
  while (auto next = lines.Next()) {
    std::string_view line = *next;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']' || line.size() < 3) {
        return std::unexpected(lines.Fault("malformed section header"));
      }
      section = std::string(TrimLine(line.substr(1, line.size() - 2)));
      // A repeated header goes on with the section already there; a header without entries still
      // leaves an empty object.
      if (!table.contains(section)) table[section] = json::Value::object();
      continue;
    }
    std::size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return std::unexpected(lines.Fault("expected key = value"));
    }
    std::string key(TrimLine(line.substr(0, sep)));
    if (key.empty()) return std::unexpected(lines.Fault("empty key"));
    // Indexing creates the "DEFAULT" object at its first entry; a repeated key keeps the last
    // value.
    table[section][key] = std::string(unquote(TrimLine(line.substr(sep + 1))));
  }
  return table;
}

}  // namespace dravik::config::detail
