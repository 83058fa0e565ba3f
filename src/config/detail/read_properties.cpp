// key = value lines: "=" or ":" or blanks end the key; "#" and "!" start comment lines; a line
// ending in an odd number of backslashes goes on at the next line; backslash escapes as usual.
#include <nlohmann/json.hpp>

#include "config/detail/file_formats.h"
#include "toolkit/hex_digit.h"
#include "toolkit/utf8.h"

namespace dravik::config::detail {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Resolves escapes; false on a malformed \u escape.
bool unescape(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A backslash at the very end has nothing to escape and is dropped.
    if (c != '\\' || i + 1 >= in.size()) {
      if (c != '\\') out.push_back(c);
      continue;
    }
    char e = in[++i];
    switch (e) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        // i stands on the "u", so the digits are at i + 1 to i + 4 and the last of them must still
        // be inside the text.
        if (i + 4 >= in.size()) return false;
        char32_t value = 0;
        for (int k = 1; k <= 4; ++k) {
          int h = toolkit::HexDigitValue(in[i + static_cast<std::size_t>(k)]);
          if (h < 0) return false;
          // Four hex digits, highest first: "0041" runs through 0, 0, 4 and ends at 65, the letter
          // A.
          value = value * 16 + static_cast<char32_t>(h);
        }
        toolkit::AppendChar(out, value);
        i += 4;
        break;
      }
      default: out.push_back(e); break;
    }
  }
  return true;
}

// An even run is made of escaped backslashes: two at the end are one literal backslash, three are
// that and a continuation.
bool endsWithContinuation(std::string_view line) {
  std::size_t backslashes = 0;
  for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it) ++backslashes;
  return backslashes % 2 == 1;
}

}  // namespace

ParsedTable ReadPropertiesTable(std::string_view text) {
  json::Value table = json::Value::object();
  std::size_t pos = 0;
  int lineNumber = 0;
  while (pos < text.size()) {
    // Gather one logical line.
    std::string logical;
    bool continued = true;
    bool first = true;
    while (continued && pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      ++lineNumber;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      std::size_t start = 0;
      while (start < line.size() && isBlank(line[start])) ++start;
      line.remove_prefix(start);
      // Tested on the first physical line only; on a continuation line a leading "#" or "!" is
      // data.
      if (first && (line.empty() || line.front() == '#' || line.front() == '!')) {
        continued = false;
        logical.clear();
        break;
      }
      first = false;
      continued = endsWithContinuation(line);
      if (continued) line.remove_suffix(1);
      logical.append(line);
    }
    if (logical.empty()) continue;

    std::size_t i = 0;
    std::string rawKey;
    while (i < logical.size()) {
      char c = logical[i];
      // The pair is copied with its backslash, so an escaped separator does not end the key and
      // unescape still sees the escape: "a\=b = c" gives the key "a=b".
      if (c == '\\' && i + 1 < logical.size()) {
        rawKey.push_back(c);
        rawKey.push_back(logical[i + 1]);
        i += 2;
        continue;
      }
      if (c == '=' || c == ':' || isBlank(c)) break;
      rawKey.push_back(c);
      ++i;
    }
    while (i < logical.size() && isBlank(logical[i])) ++i;
    // At most one separator is taken, so "a = =b" has the value "=b", while "a b" needs none and
    // has the value "b".
    if (i < logical.size() && (logical[i] == '=' || logical[i] == ':')) ++i;
    while (i < logical.size() && isBlank(logical[i])) ++i;

    std::string key, value;
    if (!unescape(rawKey, key) || !unescape(std::string_view(logical).substr(i), value)) {
      // After a continued entry the number is that of its last physical line.
      return std::unexpected("malformed \\u escape at line " + std::to_string(lineNumber));
    }
    table[key] = value;
  }
  return table;
}

}  // namespace dravik::config::detail
