/*
 * Decodes and encodes URL text byte by byte. Both decoders share unescape and both encoders share
 * escape, differing in how they treat a blank or "+" and in which characters stay. ParseQuery
 * splits the raw text before decoding its pieces, and EncodeQuery escapes the pieces before
 * joining them, so separators inside a name or value are not taken for real ones.
 */
#include "toolkit/url_query.h"

#include <optional>

#include "toolkit/hex_digit.h"

namespace dravik::toolkit {
namespace {

std::expected<std::string, URLQueryError> unescape(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape cut off by the end of the text counts as a bad digit: "a%2" fails and reports
      // "%2".
      int hi = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return std::unexpected(URLQueryError{"invalid URL escape \"" + std::string(text.substr(i, 3)) + "\""});
      }
      // "%2F" gives 2 and 15, so 2 * 16 + 15 = 47, which is "/".
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// keep names the characters that stay besides the unreserved ones. The loop reads unsigned bytes,
// since a negative char would index outside kHex.
template <class Keep>
std::string escape(std::string_view text, bool blankAsPlus, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c) || keep(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, URLQueryError> QueryUnescape(std::string_view text) { return unescape(text, true); }

std::expected<std::string, URLQueryError> PathUnescape(std::string_view text) { return unescape(text, false); }

std::expected<QueryValues, URLQueryError> ParseQuery(std::string_view query) {
  QueryValues values;
  std::optional<URLQueryError> first;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested before decoding, so an escaped "%3B" is accepted as part of a name or value.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = URLQueryError{"invalid semicolon separator in query"};
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Only the first "=" splits: "a=b=c" gives the name "a" and the value "b=c". Without one, the
    // whole pair is the name.
    auto name = QueryUnescape(pair.substr(0, eq));
    if (!name) {
      if (!first) first = name.error();
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!first) first = value.error();
      continue;
    }
    values[std::move(*name)].push_back(std::move(*value));
  }
  // Pairs that were read well are dropped too once one has failed.
  if (first) return std::unexpected(std::move(*first));
  return values;
}

std::string QueryEscape(std::string_view text) {
  return escape(text, true, [](unsigned char) { return false; });
}

std::string PathEscape(std::string_view text) {
  return escape(text, false, [](unsigned char c) {
    return c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& value : list) {
      // Even an empty name with an empty value writes "=", so out is empty only before the first
      // pair. A name with no values writes nothing.
      if (!out.empty()) out += '&';
      out += QueryEscape(name);
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace dravik::toolkit
