#include "tolvarkit/metric_name.h"

#include <optional>
#include <utility>

#include "tolvarkit/base64.h"
#include "tolvarkit/rune_reader.h"

namespace tolvarkit {
namespace {

enum class tagType { tagStreamTag = 0, tagMeasurementTag = 1 };

// The text of a character for an error message: nothing for the end of the input or a NUL.
std::string charText(char32_t c) {
  std::string out;
  if (c != 0) AppendRune(out, c);
  return out;
}

struct scannedText {
  std::string decoded;
  std::string raw;
};

// Reads the metric name's bytes; categories and values are read twice over, as written (for the
// canonical form) and decoded (for the tags).
class metricScanner {
 public:
  explicit metricScanner(std::string_view name) : r_(std::string(name)) {}

  char32_t read() { return r_.Read(); }
  bool unread() { return r_.Unread(); }

  bool peekTagSep() const {
    auto next = r_.Peek(3);
    return next == "|ST" || next == "|MT";
  }

  // The bare name: everything up to the end or the first tag separator, which is left unread.
  std::string scanMetricName() {
    std::string name;
    while (true) {
      if (peekTagSep()) return name;
      char32_t c = read();
      if (c == 0) return name;
      AppendRune(name, c);
    }
  }

  // Skips to the next tag separator. Gives the set's kind, or nothing at the end of the input.
  std::optional<tagType> scanTagSep() {
    while (true) {
      char32_t c = read();
      if (c == 0) return std::nullopt;
      if (c != '|') continue;
      char32_t second = read();
      char32_t third = read();
      if (second == 'S' && third == 'T') return tagType::tagStreamTag;
      if (second == 'M' && third == 'T') return tagType::tagMeasurementTag;
    }
  }

  // A category ends at an unquoted ":" (left unread); a value at an unquoted "," or the closing
  // bracket of its set. Both end at the end of the input or a NUL.
  Result<scannedText> scanTagName() { return scanToken([](char32_t c) { return c == ':'; }); }

  Result<scannedText> scanTagValue(tagType kind) {
    char32_t close = kind == tagType::tagStreamTag ? U']' : U'}';
    return scanToken([close](char32_t c) { return c == ',' || c == close; });
  }

 private:
  template <class Ends>
  Result<scannedText> scanToken(Ends ends) {
    scannedText out;
    bool quoted = false;
    while (true) {
      char32_t c = read();
      if (c == 0) return out;
      if (c == '"') {
        quoted = !quoted;
        out.raw += '"';
        out.decoded += '"';
        continue;
      }
      if (quoted && c == '\\') {
        char32_t next = read();
        if (next == '"' || next == '\\') {
          out.raw += '\\';
          AppendRune(out.raw, next);
          AppendRune(out.decoded, next);
          continue;
        }
        if (!unread()) return Fail("unable to unread rune from tag name: no character to step back over");
        out.raw += '\\';
        out.decoded += '\\';
        continue;
      }
      if (!quoted && ends(c)) {
        unread();
        return out;
      }
      AppendRune(out.raw, c);
      AppendRune(out.decoded, c);
    }
  }

  RuneReader r_;
};

// A decoded text of the form b"..." stands for the base64 text between the quotes.
Result<std::string> decodeBase64Form(std::string text) {
  if (text.size() < 2 || text[0] != 'b' || text[1] != '"' || text.back() != '"') return text;
  std::string_view inner = std::string_view(text).substr(1);
  while (!inner.empty() && inner.front() == '"') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '"') inner.remove_suffix(1);
  return DecodeBase64(inner);
}

class MetricParser {
 public:
  explicit MetricParser(std::string_view name) : s_(name) {}

  Result<MetricName> Parse() {
    MetricName result;
    result.Name = s_.scanMetricName();
    std::string canonical = result.Name;
    while (auto kind = s_.scanTagSep()) {
      std::vector<Tag> tags;
      auto set = parseTagSet(*kind, tags);
      if (!set) return std::unexpected(set.error());
      canonical += *set;
      auto& into = *kind == tagType::tagStreamTag ? result.StreamTags : result.MeasurementTags;
      for (auto& tag : tags) into.push_back(std::move(tag));
    }
    result.CanonicalName = std::move(canonical);
    return result;
  }

 private:
  // One set after its separator; gives the set's canonical text and fills its tags.
  Result<std::string> parseTagSet(tagType kind, std::vector<Tag>& tags) {
    const bool stream = kind == tagType::tagStreamTag;
    std::string canonical = stream ? "|ST[" : "|MT{";
    char32_t open = s_.read();
    if (open != '[' && open != '{') return Fail("parse failure, expecting '[' or '{', got: " + charText(open));
    while (true) {
      auto category = s_.scanTagName();
      if (!category) return Fail("unable to parse tag name: " + category.error().Text());
      auto decodedCategory = decodeBase64Form(std::move(category->decoded));
      if (!decodedCategory) return Fail("unable to parse base64 tag category: " + decodedCategory.error().Text());
      canonical += category->raw;

      char32_t colon = s_.read();
      if (colon != ':') return Fail("parse failure, expecting ':' got: " + charText(colon));
      canonical += ':';

      auto value = s_.scanTagValue(kind);
      if (!value) return Fail("unable to parse tag value: " + value.error().Text());
      auto decodedValue = decodeBase64Form(std::move(value->decoded));
      if (!decodedValue) return Fail("unable to parse base64 stream tag value: " + decodedValue.error().Text());
      canonical += value->raw;
      tags.push_back(Tag{std::move(*decodedCategory), std::move(*decodedValue)});

      char32_t next = s_.read();
      if (next == ',') {
        canonical += ',';
        continue;
      }
      if (stream && next == ']') return canonical + "]";
      if (!stream && next == '}') return canonical + "}";
      return Fail("should have ',' or ']', or '}', got: " + charText(next));
    }
  }

  metricScanner s_;
};

}  // namespace

Result<MetricName> ParseMetricName(std::string_view name) { return MetricParser(name).Parse(); }

}  // namespace tolvarkit
