// NAME=value lines with an optional "export " in front; values may be single-quoted (taken as
// they stand), double-quoted (with \n, \t, \", \\ escapes) or bare (trimmed, " #" starts a
// comment). "#" starts a comment line.
#include <nlohmann/json.hpp>

#include "config/detail/file_formats.h"

namespace dravik::config::detail {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

ParsedTable ReadDotenvTable(std::string_view text) {
  json::Value table = json::Value::object();
  std::size_t pos = 0;
  int lineNumber = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));

    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("line " + std::to_string(lineNumber) + ": expected NAME=value");
    }
    std::string_view name = trim(line.substr(0, eq));
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
      return std::unexpected("line " + std::to_string(lineNumber) + ": invalid name");
    }
    std::string_view rest = trim(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      char quote = rest.front();
      // A quoted value may run over several lines, so read on from the raw text.
      std::size_t valueStart = static_cast<std::size_t>(rest.data() - text.data()) + 1;
      std::size_t i = valueStart;
      bool closed = false;
      for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') ++lineNumber;
        if (quote == '"' && c == '\\' && i + 1 < text.size()) {
          char e = text[++i];
          switch (e) {
            case 'n': value.push_back('\n'); break;
            case 't': value.push_back('\t'); break;
            case 'r': value.push_back('\r'); break;
            default: value.push_back(e); break;
          }
          continue;
        }
        if (c == quote) {
          closed = true;
          break;
        }
        value.push_back(c);
      }
      if (!closed) return std::unexpected("line " + std::to_string(lineNumber) + ": unterminated quoted value");
      // Whatever follows the closing quote on its line may only be a comment.
      std::size_t lineEnd = text.find('\n', i);
      if (lineEnd == std::string_view::npos) lineEnd = text.size();
      std::string_view after = trim(text.substr(i + 1, lineEnd - i - 1));
      if (!after.empty() && after.front() != '#') {
        return std::unexpected("line " + std::to_string(lineNumber) + ": text after the closing quote");
      }
      pos = lineEnd + 1;
    } else {
      std::size_t comment = rest.find(" #");
      if (comment != std::string_view::npos) rest = trim(rest.substr(0, comment));
      value = std::string(rest);
    }
    table[std::string(name)] = value;
  }
  return table;
}

}  // namespace dravik::config::detail
