// Reads a text one UTF-8 character at a time, with one step back and a look ahead at raw bytes:
// what the tag-name parser here and the search grammars of the server need from their input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/utf8.h"

namespace tolvarkit {

class RuneReader {
 public:
  explicit RuneReader(std::string text) : text_(std::move(text)) {}

  // The next character, or 0 at the end of the text. A NUL character also reads as 0, so callers
  // treat both alike. A byte that starts no valid character reads as U+FFFD and consumes one byte.
  char32_t Read() {
    auto decoded = dravik::toolkit::DecodeChar(std::string_view(text_).substr(pos_));
    last_ = decoded.size;
    pos_ += decoded.size;
    return decoded.size == 0 ? 0 : decoded.value;
  }

  // Steps back over the character just read. Fails when nothing was read since the last step back
  // or the last read found the end of the text.
  bool Unread() {
    if (last_ == 0) return false;
    pos_ -= last_;
    last_ = 0;
    return true;
  }

  // Up to n bytes ahead, without consuming them; fewer near the end.
  std::string_view Peek(std::size_t n) const { return std::string_view(text_).substr(pos_, n); }

  bool AtEnd() const { return pos_ >= text_.size(); }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  std::size_t last_ = 0;
};

// Appends the character in UTF-8.
inline void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    dravik::toolkit::AppendChar(out, c);
  }
}

}  // namespace tolvarkit
