#include "search/detail/v2_scanner.h"

#include "tolvarkit/base64.h"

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
    if (c == '\\') {
      char32_t next = read();
      if (next == 0) {
        buf += '\\';
        break;
      }
      if (next == '"') {
        buf += '"';
      } else {
        buf += '\\';
        if (!unread()) return std::unexpected(unreadFailed());
      }
      continue;
    }
    if (c == '"') {
      buf += escapeWC(scanQuoted(r_, '"', U'\\'));
      continue;
    }
    if (c == 'b') {
      char32_t next = read();
      if (next == '"' || next == '/') {
        auto decoded = tolvarkit::DecodeBase64(scanQuoted(r_, next, std::nullopt));
        if (!decoded) return std::unexpected(errors::New(errors::ErrInvalidValue, "unable to decode base64 token"));
        if (next == '/') {
          buf += '/' + *decoded + '/';
        } else {
          buf += *decoded;
        }
        continue;
      }
      buf += 'b';
      if (next == 0) break;
      if (!unread()) return std::unexpected(unreadFailed());
      continue;
    }
    if (c == '|') {
      buf += '|';
      if (r_.Peek(3) == "ST[") {
        // Inside a stream-tag block ":", ",", "(" and ")" belong to the name.
        while (true) {
          char32_t t = read();
          if (t == 0) break;
          tolvarkit::AppendRune(buf, t);
          if (t == ']') break;
        }
      }
      continue;
    }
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
    if (endedAtColon) cat_ = false;
    return token{tokenTagCat, std::move(text)};
  }
  cat_ = true;
  return token{tokenTagVal, std::move(text)};
}

}  // namespace dravik::search::detail
