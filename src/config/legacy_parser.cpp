#include "config/legacy_parser.h"

#include <fstream>

#include "toolkit/utf8.h"

namespace dravik::config {
namespace {

constexpr std::size_t kBufferSize = 4096;

}  // namespace

bool Scanner::fill() {
  if (ended_) return false;
  buffer_.erase(0, pos_);
  pos_ = 0;
  char chunk[kBufferSize];
  in_.read(chunk, kBufferSize);
  std::streamsize got = in_.gcount();
  if (got <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::string Scanner::read() {
  if (!pushedBack_.empty()) return std::exchange(pushedBack_, {});
  // A character may straddle two buffer loads: keep at least four bytes at hand when there are more.
  if (buffer_.size() - pos_ < 4) fill();
  if (pos_ >= buffer_.size()) return {};
  toolkit::DecodedChar c = toolkit::DecodeChar(std::string_view(buffer_).substr(pos_));
  std::string text;
  if (c.value == toolkit::kReplacementChar && c.size == 1) {
    toolkit::AppendChar(text, toolkit::kReplacementChar);
  } else {
    text = buffer_.substr(pos_, c.size);
  }
  pos_ += c.size;
  return text;
}

void Scanner::unread(std::string character) { pushedBack_ = std::move(character); }

std::pair<Token, std::string> Scanner::Scan() {
  std::string c = read();
  if (c.empty() || c == std::string(1, '\0')) return {Token::EOF_, ""};
  if (c == " " || c == "\t") {
    std::string run = c;
    while (true) {
      std::string next = read();
      if (next == " " || next == "\t") {
        run += next;
        continue;
      }
      if (!next.empty()) unread(std::move(next));
      break;
    }
    return {Token::WS, run};
  }
  if (c.size() == 1) {
    switch (c[0]) {
      case '\n':
      case '\r':
        return {Token::NEWLINE, c};
      case '=':
        return {Token::EQ, c};
      case '[':
        return {Token::OB, c};
      case ']':
        return {Token::CB, c};
      case '{':
        return {Token::OCB, c};
      case '}':
        return {Token::CCB, c};
      case ',':
        return {Token::COMMA, c};
      case ':':
        return {Token::COLON, c};
      case '"':
        return {Token::QUOTE, c};
      case '#':
      case ';':
        return {Token::COMMENT, c};
      default:
        break;
    }
  }
  return {Token::ILLEGAL, c};
}

std::pair<Token, std::string> Parser::scan() {
  if (pushedBack_) {
    pushedBack_ = false;
    return {lastToken_, lastText_};
  }
  auto [token, text] = scanner_.Scan();
  lastToken_ = token;
  lastText_ = text;
  return {token, std::move(text)};
}

std::pair<Token, std::string> Parser::scanIgnoreWhitespace() {
  auto result = scan();
  if (result.first == Token::WS) result = scan();
  return result;
}

// After "[": items separated by blanks up to "]". Line ends become text of the current item; an
// array still open at the end of input keeps the items read so far.
void Parser::readArray(LegacyList& list, bool& ended) {
  std::string item;
  auto token = scan();
  while (token.first == Token::WS) token = scan();
  while (true) {
    switch (token.first) {
      case Token::EOF_:
        if (!item.empty()) list.push_back(std::move(item));
        ended = true;
        return;
      case Token::WS:
        list.push_back(std::exchange(item, {}));
        break;
      case Token::CB:
        if (!item.empty()) list.push_back(std::move(item));
        return;
      default:
        item += token.second;
        break;
    }
    token = scan();
  }
}

// After "{": pairs up to "}" on the same line; blanks and quotes vanish. A line end or the end of
// input ends the hash, dropping an unfinished pair.
void Parser::readHash(LegacyHash& hash) {
  std::string key, value;
  bool inValue = false;
  while (true) {
    auto token = scanIgnoreWhitespace();
    if (token.first == Token::WS || token.first == Token::QUOTE) continue;
    if (token.first == Token::NEWLINE || token.first == Token::EOF_) {
      unscan();
      return;
    }
    if (!inValue) {
      if (token.first == Token::COLON) inValue = true;
      else key += token.second;
      continue;
    }
    if (token.first == Token::COMMA || token.first == Token::CCB) {
      hash[key] = value;
      key.clear();
      value.clear();
      inValue = false;
      if (token.first == Token::CCB) return;
      continue;
    }
    value += token.second;
  }
}

configMap Parser::Parse() {
  configMap table;
  while (true) {
    auto token = scanIgnoreWhitespace();
    if (token.first == Token::EOF_) return table;
    if (token.first == Token::NEWLINE) continue;
    if (token.first == Token::COMMENT) {
      while (true) {
        auto t = scan();
        if (t.first == Token::NEWLINE) break;
        if (t.first == Token::EOF_) return table;
      }
      continue;
    }

    // The key runs to the first "=" (or the end of input), blanks left out. A line without "="
    // thus becomes the front of the next entry's key, which no mapping ever looks up.
    std::string key = token.second;
    bool atEnd = false;
    while (true) {
      auto t = scan();
      if (t.first == Token::EQ) break;
      if (t.first == Token::EOF_) {
        atEnd = true;
        break;
      }
      if (t.first != Token::WS) key += t.second;
    }
    if (atEnd) {
      table[key] = std::string();
      return table;
    }

    std::string text;
    LegacyList list;
    LegacyHash hash;
    bool sawArray = false, sawHash = false, valueStarted = false, ended = false;
    while (!ended) {
      auto t = scan();
      if (t.first == Token::NEWLINE) break;
      if (t.first == Token::EOF_) {
        ended = true;
        break;
      }
      switch (t.first) {
        case Token::WS:
          // Blanks between "=" and the value are dropped; later runs stay part of it.
          if (valueStarted) text += t.second;
          break;
        case Token::OB:
          valueStarted = true;
          sawArray = true;
          readArray(list, ended);
          break;
        case Token::OCB:
          valueStarted = true;
          sawHash = true;
          readHash(hash);
          break;
        default:
          valueStarted = true;
          text += t.second;
          break;
      }
    }
    if (sawArray) table[key] = std::move(list);
    else if (sawHash) table[key] = std::move(hash);
    else table[key] = std::move(text);
    if (ended) return table;
  }
}

errors::Result<configMap> ParseFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in.is_open()) {
    return std::unexpected(errors::New(errors::ErrConfiguration, "unable to open " + fileName));
  }
  Parser parser(in);
  return parser.Parse();
}

}  // namespace dravik::config
