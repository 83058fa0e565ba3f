#include "custom_dashboard/detail/written_config.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "json/json.h"

namespace dravik::custom_dashboard::detail {
namespace {

// Far below the readers' bound; a deeper text is left to the document reader.
constexpr int kMaxDepth = 64;

// Every step gives false as soon as the text leaves the written form; the caller then knows
// nothing about the text.
class WrittenFormScan {
 public:
  explicit WrittenFormScan(std::string_view text) : text_(text) {}

  std::optional<std::vector<std::string>> References() {
    std::vector<std::string> refs;
    bool ok = members(1, [&](std::string_view key) {
      if (key == "metrics" && peek() == '[') return metrics(2, refs);
      return value(1);
    });
    if (!ok || at_ != text_.size()) return std::nullopt;
    return refs;
  }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  bool eat(char c) {
    if (peek() != c || at_ == text_.size()) return false;
    ++at_;
    return true;
  }

  bool digit() {
    if (peek() < '0' || peek() > '9') return false;
    ++at_;
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // A literal the writer gives back unchanged: no escape, only printable ASCII that needs none.
  bool string(std::string_view* out) {
    if (!eat('"')) return false;
    const std::size_t begin = at_;
    for (; at_ < text_.size(); ++at_) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        if (out != nullptr) *out = text_.substr(begin, at_ - begin);
        ++at_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    }
    return false;
  }

  // A number in the JSON grammar whose text is the writer's form of the double the reader makes
  // of it.
  bool number() {
    const std::size_t begin = at_;
    eat('-');
    if (!eat('0')) {
      if (!digit()) return false;
      while (digit()) {
      }
    }
    bool integral = true;
    if (eat('.')) {
      integral = false;
      if (!digit()) return false;
      while (digit()) {
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++at_;
      if (!eat('+')) eat('-');
      if (!digit()) return false;
      while (digit()) {
      }
    }
    const std::string_view token = text_.substr(begin, at_ - begin);
    // The reader takes "-0" as the integer 0, which is written "0".
    if (integral && token == "-0") return false;
    double number = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), number);
    if (ec != std::errc() || end != token.data() + token.size() || !std::isfinite(number)) return false;
    return json::FormatFloat(number) == token;
  }

  bool value(int depth) {
    switch (peek()) {
      case '{':
        return members(depth + 1, [&](std::string_view) { return value(depth + 1); });
      case '[':
        return elements(depth + 1);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  // An object whose keys rise strictly (so none comes twice); member(key) reads each value.
  template <class Member>
  bool members(int depth, Member&& member) {
    if (depth > kMaxDepth || !eat('{')) return false;
    if (eat('}')) return true;
    std::string_view previous;
    bool first = true;
    do {
      std::string_view key;
      if (!string(&key) || (!first && !(previous < key)) || !eat(':') || !member(key)) return false;
      previous = key;
      first = false;
    } while (eat(','));
    return eat('}');
  }

  bool elements(int depth) {
    if (depth > kMaxDepth || !eat('[')) return false;
    if (eat(']')) return true;
    do {
      if (!value(depth)) return false;
    } while (eat(','));
    return eat(']');
  }

  // The "metrics" array: an entry that is no object or has no string "metric_key" is the
  // reader's to refuse.
  bool metrics(int depth, std::vector<std::string>& refs) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    // Widgets mostly draw a few queries: room for them at once rather than growing by one.
    refs.reserve(refs.size() + 4);
    do {
      bool found = false;
      bool ok = members(depth + 1, [&](std::string_view key) {
        if (key != "metric_key") return value(depth + 1);
        std::string_view ref;
        if (!string(&ref)) return false;
        refs.emplace_back(ref);
        found = true;
        return true;
      });
      if (!ok || !found) return false;
    } while (eat(','));
    return eat(']');
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> WrittenFormReferences(std::string_view config) {
  return WrittenFormScan(config).References();
}

}  // namespace dravik::custom_dashboard::detail
