/*
 * Cuts a v3 search text into tokens, looking for a keyword before it reads tag text. Three flags
 * carry the position in the grammar from one call to the next: a keyword sets them all, and cat_
 * then switches between category and value. The colon after a category is consumed with it, so the
 * value is the very next token.
 */
#include "search/detail/v3_scanner.h"

namespace dravik::search::detail {

errors::Result<token> v3Scanner::scan() {
  char32_t c = read();
  switch (c) {
    case 0:
      return token{tokenEOF, ""};
    case '\t':
      return token{tokenWS, "\t"};
    case ' ':
      return token{tokenWS, " "};
    case '(':
      return token{tokenOP, "("};
    case ')':
      return token{tokenCP, ")"};
    case ':':
      return token{tokenColon, ":"};
    case ',':
      // A category without a value has cleared cat_, so in "and(a,b)" it is the comma that makes b
      // a category.
      cat_ = true;
      return token{tokenComma, ","};
    default:
      break;
  }
  // scanKeyword peeks from the reader's position, so the first character has to be back in place.
  if (!unread()) return std::unexpected(unreadFailed());
  if (auto keyword = scanKeyword()) {
    kw_ = true;
    name_ = true;
    cat_ = true;
    return token{tokenKeyword, std::move(*keyword)};
  }
  return scanTagToken();
}

// "and", "not" and "or" in lower case, directly followed by "(", which is left for the next token.
std::optional<std::string> v3Scanner::scanKeyword() {
  auto four = r_.Peek(4);
  if (four == "and(" || four == "not(") {
    std::string keyword(four.substr(0, 3));
    for (int i = 0; i < 3; ++i) read();
    return keyword;
  }
  if (r_.Peek(3) == "or(") {
    read();
    read();
    return std::string("or");
  }
  return std::nullopt;
}

errors::Result<token> v3Scanner::scanTagToken() {
  std::string buf;
  bool endedAtColon = false;
  bool endedAtEnd = false;
  while (true) {
    char32_t c = read();
    auto step = scanSharedTagChar(r_, c, buf);
    if (c == 'b') {
      char32_t next = read();
      if (next == '[') {
        // A match kind between the b and the quote is dropped.
        scanQuoted(r_, ']', std::nullopt);
        next = read();
      }
      if (next == '"' || next == '/') {
        std::string text = scanQuoted(r_, next, std::nullopt);
        // With decoding off the encoded text stays in its b"..." or b/.../ form, minus any match
        // kind.
        if (!decB64) {
          const char quote = static_cast<char>(next);
          buf += 'b';
          buf += quote;
          buf += text;
          buf += quote;
        } else if (auto added = appendDecodedBase64(buf, text, next); !added) {
          return std::unexpected(added.error());
        }
        continue;
      }
      step = keepBareB(r_, next, buf);
    }
    if (!step) return std::unexpected(step.error());
    if (*step == tagStep::end) {
      endedAtEnd = true;
      break;
    }
    if (*step == tagStep::next) continue;
    if (c == ':' && name_) {
      // Later colons now belong to the value: "and(host:web01:80)" yields "host", then "web01:80".
      name_ = false;
      endedAtColon = true;
      break;
    }
    if ((c == ',' || c == ')') && kw_) {
      name_ = true;
      if (!unread()) return std::unexpected(unreadFailed());
      break;
    }
    if (c == ' ' && !kw_) {
      // Before the first keyword a blank is part of the value unless a keyword follows: "cpu load
      // and(" ends the value at "cpu load" and drops the second blank.
      auto four = r_.Peek(4);
      if (four.size() == 4 && (four == "and(" || four == "not(" || four.starts_with("or("))) {
        name_ = true;
        break;
      }
      buf += ' ';
      continue;
    }
    if (c == 0) {
      endedAtEnd = true;
      break;
    }
    tolvarkit::AppendRune(buf, c);
  }
  if (endedAtColon || (endedAtEnd && buf.ends_with(':')) || cat_) {
    cat_ = false;
    return token{tokenTagCat, std::move(buf)};
  }
  cat_ = true;
  return token{tokenTagVal, std::move(buf)};
}

}  // namespace dravik::search::detail
