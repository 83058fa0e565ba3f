/*
 * Parses one e-mail address by recursive descent over a text view and a read position that the
 * methods share. Address drives the parse: it tries a bare address first, then goes back and reads
 * an optional display name followed by an address in angle brackets. Each piece is read by a
 * method that moves the position past what it consumed and returns either the text or an error,
 * which is handed up unchanged except when the bare reading fails.
 */
#include "toolkit/email_address.h"

#include <cstring>

namespace dravik::toolkit {
namespace {

bool isAtext(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // UTF-8 text is allowed in atoms
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its list, so a zero byte has to be ruled out first.
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<EmailAddress, EmailAddressError> Address() {
    skipSpace();
    if (done()) return fail("no address");
    // A bare address first; when it does not read, a display name with an angle address.
    std::size_t start = pos_;
    if (auto spec = addrSpec()) {
      skipSpace();
      if (done()) return EmailAddress{"", *spec};
    }
    // addrSpec leaves the position wherever it stopped, so the second reading must start over. The
    // first error is dropped: "jo" is reported as "no angle-addr", not as a missing "@".
    pos_ = start;
    std::string name;
    if (peek() != '<') {
      auto phrase = displayName();
      if (!phrase) return std::unexpected(phrase.error());
      name = *phrase;
    }
    skipSpace();
    if (peek() != '<') return fail("no angle-addr");
    ++pos_;
    auto spec = addrSpec();
    if (!spec) return std::unexpected(spec.error());
    if (peek() != '>') return fail("unclosed angle-addr");
    ++pos_;
    skipSpace();
    if (!done()) return fail("expected single address");
    return EmailAddress{name, *spec};
  }

 private:
  static std::unexpected<EmailAddressError> fail(std::string message) {
    return std::unexpected(EmailAddressError{"mail: " + std::move(message)});
  }
  bool done() const { return pos_ >= s_.size(); }
  // Gives a zero byte at the end, so callers can compare with a delimiter without testing done()
  // first.
  char peek() const { return done() ? '\0' : s_[pos_]; }
  void skipSpace() {
    while (!done() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }

  std::expected<std::string, EmailAddressError> dotAtom() {
    std::string out;
    // Starting as if a dot had just been read refuses a leading dot; the same flag catches "a..b"
    // and, after the loop, "a.".
    bool lastDot = true;
    while (!done() && (isAtext(s_[pos_]) || s_[pos_] == '.')) {
      if (s_[pos_] == '.') {
        if (lastDot) return fail("invalid dot in atom");
        lastDot = true;
      } else {
        lastDot = false;
      }
      out += s_[pos_++];
    }
    if (out.empty()) return fail("invalid string");
    if (lastDot) return fail("invalid dot in atom");
    return out;
  }

  // Expects the position on the opening quote and returns the content without quotes and with
  // backslash escapes resolved.
  std::expected<std::string, EmailAddressError> quotedString() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (done()) return fail("unclosed quoted-string");
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (done()) return fail("unclosed quoted-string");
        c = s_[pos_++];
      }
      // Runs after the escape is resolved, so a backslash does not let a control character
      // through.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return fail("bad character in quoted-string");
      out += c;
    }
  }

  std::expected<std::string, EmailAddressError> addrSpec() {
    skipSpace();
    std::string local;
    if (peek() == '"') {
      auto q = quotedString();
      if (!q) return q;
      local = "\"" + *q + "\"";
    } else {
      auto a = dotAtom();
      if (!a) return a;
      local = *a;
    }
    if (peek() != '@') return fail("missing @ in addr-spec");
    ++pos_;
    std::string domain;
    if (peek() == '[') {
      std::size_t close = s_.find(']', pos_);
      if (close == std::string_view::npos) return fail("unclosed domain-literal");
      // Both brackets stay part of the domain, hence the + 1.
      domain = std::string(s_.substr(pos_, close - pos_ + 1));
      pos_ = close + 1;
    } else {
      auto d = dotAtom();
      if (!d) return d;
      domain = *d;
    }
    return local + "@" + domain;
  }

  std::expected<std::string, EmailAddressError> displayName() {
    std::string out;
    while (true) {
      skipSpace();
      // Stops in front of '<' without consuming it; Address checks that it is there. Words are
      // joined by one space however many blanks separated them, while blanks inside quotes are
      // kept.
      if (done() || peek() == '<') break;
      std::string word;
      if (peek() == '"') {
        auto q = quotedString();
        if (!q) return q;
        word = *q;
      } else {
        while (!done() && (isAtext(peek()) || peek() == '.')) word += s_[pos_++];
        // An empty word means a character that fits no word, such as ','. Without this exit the
        // loop would never move past it.
        if (word.empty()) return fail("invalid character in display name");
      }
      if (!out.empty()) out += ' ';
      out += word;
    }
    if (out.empty()) return fail("empty display name");
    return out;
  }

  // Not owned: the text must outlive the parser. Results are copied into strings, so they do not
  // depend on it.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<EmailAddress, EmailAddressError> ParseEmailAddress(std::string_view text) {
  return Parser(text).Address();
}

}  // namespace dravik::toolkit
