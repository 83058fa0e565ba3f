/*
 * Parses one mailbox by descending through small readers over a text already found to be valid
 * UTF-8. Mailbox drives the work: it tries a bare address, then goes back and tries an optional
 * display name with the address in angle brackets. The readers share one cursor, pos_, and may
 * leave it advanced when they fail, so a caller that wants another attempt must restore it.
 * Comments between the parts are dropped from the result.
 */
#include "user/db/email_address.h"

#include "toolkit/utf8.h"

namespace dravik::user::db {
namespace {

// RFC 5322 specials; any other visible character, and any multibyte UTF-8 character, is atext.
bool isSpecial(unsigned char c) {
  // The dot is absent because atom() handles it by its own rule.
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';': case '@': case '\\':
    case ',': case '"':
      return true;
    default:
      return false;
  }
}

bool isVisible(unsigned char c) { return (c >= '!' && c <= '~') || c >= 0x80; }

// Holds a view, so the text must outlive the parser; what it returns is copied out. One parser
// reads one mailbox, as nothing resets pos_ to the start.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<EmailAddress> Mailbox() {
    if (!skipCFWS() || empty()) return std::nullopt;
    // A bare address first; a display name only when that fails.
    const std::size_t start = pos_;
    if (auto spec = addrSpec()) {
      // Text left after a bare address, as in "a@b x", leads on to the second form, which then
      // fails for want of "<".
      if (skipCFWS() && empty()) return EmailAddress{{}, *spec};
    }
    // For "Ann <a@b>", "Ann" has been read as a local part by now, so the name must be read again
    // from its start.
    pos_ = start;
    std::string name;
    if (peek() != '<') {
      auto phrase = displayName();
      if (!phrase) return std::nullopt;
      name = *phrase;
    }
    if (!skipCFWS() || !consume('<')) return std::nullopt;
    auto spec = addrSpec();
    if (!spec || !consume('>')) return std::nullopt;
    if (!skipCFWS() || !empty()) return std::nullopt;
    return EmailAddress{name, *spec};
  }

 private:
  bool empty() const { return pos_ >= s_.size(); }
  char peek() const { return empty() ? '\0' : s_[pos_]; }
  bool consume(char c) {
    if (peek() != c || empty()) return false;
    ++pos_;
    return true;
  }

  void skipSpace() {
    while (!empty() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }

  // White space and nested comments; false for a comment that never closes.
  bool skipCFWS() {
    skipSpace();
    while (peek() == '(' && !empty()) {
      ++pos_;
      // "(a(b)c)" takes the depth through 1, 2, 1 and 0.
      int depth = 1;
      while (depth > 0) {
        if (empty()) return false;
        char c = s_[pos_++];
        // An escaped parenthesis is stepped over and does not change the depth.
        if (c == '\\') {
          if (empty()) return false;
          ++pos_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        }
      }
      skipSpace();
    }
    return true;
  }

  // A run of atext; with dots allowed it is a dot-atom, whose dots must separate non-empty atoms.
  std::optional<std::string> atom(bool dots) {
    const std::size_t start = pos_;
    while (!empty()) {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '.' ? !dots : (isSpecial(c) || !isVisible(c))) break;
      ++pos_;
    }
    std::string_view word = s_.substr(start, pos_ - start);
    if (word.empty()) return std::nullopt;
    // ".a", "a." and "a..b" each hold an empty atom.
    if (word.front() == '.' || word.back() == '.' || word.find("..") != std::string_view::npos) return std::nullopt;
    return std::string(word);
  }

  // Returns the content without its quotes and with each backslash escape replaced by the
  // character it protects.
  std::optional<std::string> quotedString() {
    if (!consume('"')) return std::nullopt;
    std::string out;
    while (true) {
      if (empty()) return std::nullopt;
      auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return out;
      if (c == '\\') {
        if (empty()) return std::nullopt;
        auto escaped = static_cast<unsigned char>(s_[pos_++]);
        if (!isVisible(escaped) && escaped != ' ' && escaped != '\t') return std::nullopt;
        out += static_cast<char>(escaped);
        continue;
      }
      if (!isVisible(c) && c != ' ' && c != '\t') return std::nullopt;
      out += static_cast<char>(c);
    }
  }

  std::optional<std::string> domainLiteral() {
    if (!consume('[')) return std::nullopt;
    const std::size_t start = pos_ - 1;
    while (!empty() && s_[pos_] != ']') {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '[' || c == '\\' || !(isVisible(c) || c == ' ')) return std::nullopt;
      ++pos_;
    }
    if (!consume(']')) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::optional<std::string> addrSpec() {
    if (!skipCFWS()) return std::nullopt;
    std::optional<std::string> local = peek() == '"' ? quotedString() : atom(true);
    if (!local) return std::nullopt;
    if (!consume('@')) return std::nullopt;
    // Space and comments after "@" are left out of the result: "a@ b" gives "a@b".
    if (!skipCFWS() || empty()) return std::nullopt;
    std::optional<std::string> domain = peek() == '[' ? domainLiteral() : atom(true);
    if (!domain) return std::nullopt;
    return *local + "@" + *domain;
  }

  // One or more words (atoms, which may hold dots here, or quoted strings) separated by CFWS.
  std::optional<std::string> displayName() {
    std::string name;
    bool any = false;
    while (true) {
      if (!skipCFWS()) return std::nullopt;
      std::optional<std::string> word;
      if (peek() == '"') {
        word = quotedString();
        if (!word) return std::nullopt;
      } else {
        std::size_t before = pos_;
        word = atom(true);
        if (!word) {
          // Without going back, a word such as "Q." that atom() read but refused would vanish from
          // "Ann Q.<a@b>", and the address would be accepted under the name "Ann".
          pos_ = before;
          break;
        }
      }
      // A gap of whatever width between two words becomes one space.
      if (any) name += ' ';
      name += *word;
      any = true;
    }
    if (!any) return std::nullopt;
    return name;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<EmailAddress> ParseEmailAddress(std::string_view text) {
  // The parser takes bytes from 0x80 up as visible characters without decoding them, so broken
  // UTF-8 has to be refused here.
  if (toolkit::ToValidUTF8(text) != text) return std::nullopt;
  return Parser(text).Mailbox();
}

}  // namespace dravik::user::db
