/*
 * Cuts a v2 search text into tokens, one per scan() call. Punctuation is recognised from a single
 * character; for other text that character is put back and read again as part of a tag token.
 * Whether such a token is a category or a value depends on cat_, which carries over between calls.
 */
#include "search/detail/v2_scanner.h"

namespace dravik::search::detail {
namespace {

std::string trimSpace(const std::string& text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

errors::Result<token> v2Scanner::scan() {
  char32_t c = read();
  switch (c) {
    case 0:
      return token{tokenEOF, ""};
    case '(':
      cat_ = true;
      return token{tokenOP, "("};
    case ')':
      return token{tokenCP, ")"};
    case ',':
      return token{tokenComma, ","};
    case ':':
      return token{tokenColon, ":"};
    default:
      if (!unread()) return std::unexpected(unreadFailed());
      return scanTagToken();
  }
}

errors::Result<token> v2Scanner::scanTagToken() {
  std::string buf;
  bool endedAtColon = false;
  while (true) {
    char32_t c = read();
    auto step = scanSharedTagChar(r_, c, buf);
    if (c == 'b') {
      char32_t next = read();
      if (next == '"' || next == '/') {
        if (auto added = appendDecodedBase64(buf, scanQuoted(r_, next, std::nullopt), next); !added) {
          return std::unexpected(added.error());
        }
        continue;
      }
      step = keepBareB(r_, next, buf);
    }
    if (!step) return std::unexpected(step.error());
    if (*step == tagStep::end) break;
    if (*step == tagStep::next) continue;
    // A colon ends a category but is ordinary text in a value, so "(host:web01:80)" yields the
    // value "web01:80". The colon goes back and becomes the next token.
    if (c == ':' && cat_) {
      if (!unread()) return std::unexpected(unreadFailed());
      endedAtColon = true;
      break;
    }
    if (c == '(' || c == ')' || c == ',') {
      if (!unread()) return std::unexpected(unreadFailed());
      break;
    }
    if (c == 0) break;
    tolvarkit::AppendRune(buf, c);
  }
  std::string text = trimSpace(buf);
  if (cat_) {
    // Without a colon the next tag token is a category again: "(a, b)" yields two categories.
    if (endedAtColon) cat_ = false;
    return token{tokenTagCat, std::move(text)};
  }
  cat_ = true;
  return token{tokenTagVal, std::move(text)};
}

}  // namespace dravik::search::detail
