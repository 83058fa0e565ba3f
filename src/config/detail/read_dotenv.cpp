// NAME=value lines with an optional "export " in front; values may be single-quoted (taken as
// they stand), double-quoted (with \n, \t, \", \\ escapes) or bare (trimmed, " #" starts a
// comment). "#" starts a comment line.
#include <nlohmann/json.hpp>

#include "config/detail/file_formats.h"
#include "config/detail/text_lines.h"

namespace dravik::config::detail {

ParsedTable ReadDotenvTable(std::string_view text) {
  json::Value table = json::Value::object();
  TextLines lines(text);
  while (auto next = lines.Next()) {
    std::string_view line = *next;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = TrimLine(line.substr(7));

    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(lines.Fault("expected NAME=value"));
    }
    std::string_view name = TrimLine(line.substr(0, eq));
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
      return std::unexpected(lines.Fault("invalid name"));
    }
    std::string_view rest = TrimLine(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      char quote = rest.front();
      // A quoted value may run over several lines, so read on from the raw text.
      std::size_t valueStart = static_cast<std::size_t>(rest.data() - text.data()) + 1;
      std::size_t i = valueStart;
      bool closed = false;
      for (; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') lines.CountLineEnd();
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
      if (!closed) return std::unexpected(lines.Fault("unterminated quoted value"));
      // Whatever follows the closing quote on its line may only be a comment.
      std::size_t lineEnd = text.find('\n', i);
      if (lineEnd == std::string_view::npos) lineEnd = text.size();
      std::string_view after = TrimLine(text.substr(i + 1, lineEnd - i - 1));
      if (!after.empty() && after.front() != '#') {
        return std::unexpected(lines.Fault("text after the closing quote"));
      }
      lines.ResumeAt(lineEnd + 1);
    } else {
      std::size_t comment = rest.find(" #");
      if (comment != std::string_view::npos) rest = TrimLine(rest.substr(0, comment));
      value = std::string(rest);
    }
    table[std::string(name)] = value;
  }
  return table;
}

}  // namespace dravik::config::detail
