// The flat subset of HCL that a settings file needs: attributes (name = value) whose values are
// texts, numbers, flags, lists and objects, and blocks (name ["label" ...] { ... }), which become
// nested tables. Comments: "#", "//" and "/* */".
#include <nlohmann/json.hpp>

#include "config/detail/file_formats.h"
#include "toolkit/parse_number.h"
#include "toolkit/utf8.h"

namespace dravik::config::detail {
namespace {

// Bounds the recursion of body() and value(), so deeply nested input ends in an error instead of
// using up the stack.
constexpr int kMaxDepth = 64;

// A recursive-descent reader over one position, pos_, that moves forward only. Each parsing step
// returns false once fail() has recorded a message, and its callers must pass that on at once. The
// text is only viewed, so it must outlive the reader, and an object is good for one Read().
class HCLReader {
 public:
  explicit HCLReader(std::string_view text) : text_(text) {}

  ParsedTable Read() {
    json::Value table = json::Value::object();
    if (!body(table, false, 0)) return std::unexpected(error_);
    return table;
  }

 private:
  bool fail(std::string message) {
    // The first message wins, so the error names the innermost cause and the line reached then.
    if (error_.empty()) error_ = message + " at line " + std::to_string(line_);
    return false;
  }

  // Skips blanks, line ends and comments.
  bool skip() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        std::size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail("unterminated comment");
        // The jump to the comment's end passes over its line ends, so they are counted here to
        // keep later error messages on the right line.
        for (std::size_t i = pos_; i < end; ++i) line_ += text_[i] == '\n';
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Gives a zero character past the end, which lets callers test the next character without a
  // bounds check. A zero character in the text looks the same, so loops compare pos_ with the size
  // instead.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

  static bool identStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  bool identChar(char c) const {
    // A slash belongs to a word unless it starts a comment: a/b is one word, while a//b stops
    // after a. peek(1) looks from pos_, so c must be the character at pos_.
    if (c == '/') return peek(1) != '/' && peek(1) != '*';
    return identStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }

  std::string identifier() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && identChar(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // Expects pos_ on the opening quote and leaves it behind the closing one. Text is appended to
  // out, so callers pass in an empty string.
  bool quoted(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return true;
      if (c == '\n') return fail("line end inside a quoted text");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the very last character leaves the loop and is reported as an unterminated
      // text.
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return fail("malformed \\u escape");
          auto code = toolkit::ParseInt("0x" + std::string(text_.substr(pos_, 4)));
          if (!code) return fail("malformed \\u escape");
          toolkit::AppendChar(out, static_cast<char32_t>(*code));
          pos_ += 4;
          break;
        }
        default: return fail(std::string("unknown escape \\") + e);
      }
    }
    return fail("unterminated quoted text");
  }

  bool key(std::string& out) {
    if (peek() == '"') return quoted(out);
    if (!identStart(peek())) return fail("expected a name");
    out = identifier();
    return true;
  }

  // Attributes and blocks up to the end of input or the closing brace.
  bool body(json::Value& table, bool braced, int depth) {
    // braced tells which ending is right: a block must meet its closing brace, while the top level
    // must run to the end of the input.
    if (depth > kMaxDepth) return fail("nesting too deep");
    while (true) {
      if (!skip()) return false;
      if (pos_ >= text_.size()) return braced ? fail("missing }") : true;
      if (peek() == '}') {
        if (!braced) return fail("unexpected }");
        ++pos_;
        return true;
      }
      std::string name;
      if (!key(name)) return false;
      if (!skip()) return false;
      if (peek() == '=') {
        ++pos_;
        json::Value v;
        if (!value(v, depth + 1)) return false;
        // A repeated attribute replaces the earlier value.
        table[name] = std::move(v);
        continue;
      }
      // A block: labels, then a braced body, nested under each label in turn.
      json::Value* target = &table[name];
      // Each label moves target one table deeper, so service "web" "main" { port = 1 } is stored
      // as service, web, main, port. Labels may be quoted or bare.
      while (peek() == '"' || identStart(peek())) {
        std::string label;
        if (!key(label)) return false;
        if (!target->is_object()) *target = json::Value::object();
        target = &(*target)[label];
        if (!skip()) return false;
      }
      if (peek() != '{') return fail("expected = or {");
      ++pos_;
      // A table that is already there is kept, so two db blocks, one with host and one with port,
      // merge into one. A value of another kind under that name is replaced.
      if (!target->is_object()) *target = json::Value::object();
      if (!body(*target, true, depth + 1)) return false;
    }
  }

  bool value(json::Value& out, int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (!skip()) return false;
    char c = peek();
    if (c == '"') {
      std::string s;
      if (!quoted(s)) return false;
      out = std::move(s);
      return true;
    }
    if (c == '[') {
      ++pos_;
      out = json::Value::array();
      while (true) {
        if (!skip()) return false;
        if (peek() == ']') {
          ++pos_;
          return true;
        }
        json::Value item;
        if (!value(item, depth + 1)) return false;
        out.push_back(std::move(item));
        if (!skip()) return false;
        // The loop looks for the closing bracket again after a comma, so [1, 2,] is accepted, but
        // two items without a comma between them are not.
        if (peek() == ',') {
          ++pos_;
        } else if (peek() != ']') {
          return fail("expected , or ]");
        }
      }
    }
    if (c == '{') {
      ++pos_;
      out = json::Value::object();
      while (true) {
        if (!skip()) return false;
        if (peek() == '}') {
          ++pos_;
          return true;
        }
        std::string name;
        if (!key(name)) return false;
        if (!skip()) return false;
        if (peek() != '=' && peek() != ':') return fail("expected = or :");
        ++pos_;
        json::Value member;
        if (!value(member, depth + 1)) return false;
        out[name] = std::move(member);
        if (!skip()) return false;
        // The comma is optional, so members may be separated by line ends alone; a trailing comma
        // is fine too.
        if (peek() == ',') ++pos_;
      }
    }
    // What is left is a bare word: a flag, null or a number. The plus sign is allowed here so that
    // 1e+5 is read whole.
    std::size_t start = pos_;
    while (pos_ < text_.size() && (identChar(text_[pos_]) || text_[pos_] == '+')) ++pos_;
    std::string_view word = text_.substr(start, pos_ - start);
    if (word.empty()) return fail("expected a value");
    if (word == "true" || word == "false") {
      out = word == "true";
      return true;
    }
    if (word == "null") {
      out = nullptr;
      return true;
    }
    // Integers are tried before floats, so 5 stays an integer and 5.0 becomes a float. A word with
    // an underscore is not taken as an integer.
    if (auto i = toolkit::ParseInt(word); i && word.find('_') == std::string_view::npos) {
      out = *i;
      return true;
    }
    // At least one digit is required, so words such as inf and nan do not pass as numbers.
    if (auto f = toolkit::ParseFloat(word); f && word.find_first_of("0123456789") != std::string_view::npos) {
      out = *f;
      return true;
    }
    // The word itself is not repeated: it may be a secret written without quotes.
    return fail("unknown value");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // Only skip() advances this. That is enough, because quoted() refuses line ends and bare words
  // cannot contain them.
  int line_ = 1;
  // Empty until the first failure; fail() relies on that to keep the first message.
  std::string error_;
};

}  // namespace

ParsedTable ReadHCLTable(std::string_view text) { return HCLReader(text).Read(); }

}  // namespace dravik::config::detail
