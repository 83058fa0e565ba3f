#include "worksheet/detail/stored_queries.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "json/plain_run.h"

namespace dravik::worksheet::detail {
namespace {

// What a container of the document is to the reader, and so what its values become.
enum class Role { Root, Queries, Query, Hints, Order, OrderEntry, Skip };
// Which member of an object the next value is.
enum class Member { Other, Queries, Name, Text, Hints, Order, Graph };

struct Frame {
  Role role;
  Member member = Member::Other;
};

// Follows the parser's events and keeps only the smart queries; every other value is read (so a
// fault anywhere in the text still refuses the document) and dropped at once.
class QueryReader {
 public:
  // The queries go to the first places of into, whose records (and their texts' room) are used
  // again: a list reads one document after another into the same places.
  explicit QueryReader(std::vector<Query>& into) : queries_(into) { frames_.reserve(8); }

  // Any value that is no text or container: only texts are kept.
  bool other() { return scalar(nullptr); }
  bool string(std::string_view text) { return scalar(&text); }

  bool start_object() { return enter() && open(true); }
  bool start_array() { return enter() && open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string_view name) {
    Frame& top = frames_.back();
    switch (top.role) {
      case Role::Root:
        top.member = name == "queries" ? Member::Queries : Member::Other;
        // A repeated member keeps its last value.
        if (top.member == Member::Queries) used_ = 0;
        break;
      case Role::Query: {
        Query& q = current();
        top.member = Member::Other;
        if (name == "name") {
          top.member = Member::Name;
          q.Name.clear();
        } else if (name == "query") {
          top.member = Member::Text;
          q.Query.clear();
        } else if (name == "hints") {
          top.member = Member::Hints;
          hintsUsed_[used_ - 1] = 0;
        } else if (name == "order") {
          top.member = Member::Order;
          q.Order.clear();
        }
        break;
      }
      case Role::OrderEntry:
        top.member = name == "graph" ? Member::Graph : Member::Other;
        if (top.member == Member::Graph) graph_.reset();
        break;
      default: break;
    }
    return true;
  }

  bool RootIsObject() const { return rootIsObject_; }
  bool TooDeep() const { return tooDeep_; }
  // The number of queries read; each one's hints are cut to those it read.
  std::size_t Finish() {
    for (std::size_t i = 0; i < used_; ++i) queries_[i].Hints.resize(hintsUsed_[i]);
    return used_;
  }

 private:
  bool enter() {
    if (++depth_ > json::MaxDepth) tooDeep_ = true;
    return !tooDeep_;
  }

  // A value that is no container, in the place the innermost container gives it.
  bool scalar(const std::string_view* text) {
    if (frames_.empty()) return true;  // a root that is no object
    const Frame& top = frames_.back();
    switch (top.role) {
      case Role::Query:
        if (text && top.member == Member::Name) current().Name = *text;
        if (text && top.member == Member::Text) current().Query = *text;
        break;
      case Role::Hints: addHint(text ? *text : std::string_view()); break;
      case Role::Order: {
        auto& order = current().Order;
        if (text) {
          order.emplace_back(Graph{.CID = std::string(*text), .Ordering = static_cast<std::int32_t>(order.size() + 1)});
        } else {
          order.emplace_back(std::nullopt);
        }
        break;
      }
      case Role::OrderEntry:
        if (text && top.member == Member::Graph) graph_ = std::string(*text);
        break;
      default: break;
    }
    return true;
  }

  bool open(bool object) {
    Role role = Role::Skip;
    if (frames_.empty()) {
      rootIsObject_ = object;
      if (object) role = Role::Root;
    } else {
      const Frame& top = frames_.back();
      switch (top.role) {
        case Role::Root:
          if (!object && top.member == Member::Queries) role = Role::Queries;
          break;
        case Role::Queries:
          if (object) {
            addQuery();
            role = Role::Query;
          }
          break;
        case Role::Query:
          if (!object && top.member == Member::Hints) role = Role::Hints;
          if (!object && top.member == Member::Order) role = Role::Order;
          break;
        case Role::Hints: addHint(std::string_view()); break;
        case Role::Order:
          if (object) {
            graph_.reset();
            role = Role::OrderEntry;
          } else {
            current().Order.emplace_back(std::nullopt);
          }
          break;
        default: break;
      }
    }
    frames_.push_back(Frame{role});
    return true;
  }

  bool close() {
    --depth_;
    const Role role = frames_.back().role;
    frames_.pop_back();
    if (role == Role::OrderEntry) {
      auto& order = current().Order;
      if (graph_) {
        order.emplace_back(Graph{.CID = std::move(*graph_), .Ordering = static_cast<std::int32_t>(order.size() + 1)});
      } else {
        order.emplace_back(std::nullopt);
      }
      graph_.reset();
    }
    return true;
  }

  Query& current() { return queries_[used_ - 1]; }

  // A fresh query record in the next place.
  void addQuery() {
    if (used_ < queries_.size()) {
      Query& q = queries_[used_];
      q.Name.clear();
      q.AccountID.reset();
      q.Order.clear();
      q.Query.clear();
    } else {
      if (queries_.capacity() == 0) queries_.reserve(8);
      queries_.emplace_back();
    }
    if (hintsUsed_.size() <= used_) hintsUsed_.resize(std::max<std::size_t>(used_ + 1, 8));
    hintsUsed_[used_] = 0;
    ++used_;
  }

  void addHint(std::string_view text) {
    auto& hints = current().Hints;
    std::size_t& used = hintsUsed_[used_ - 1];
    if (used < hints.size()) {
      hints[used].assign(text);
    } else {
      hints.emplace_back(text);
    }
    ++used;
  }

  std::vector<Frame> frames_;
  std::vector<Query>& queries_;
  std::size_t used_ = 0;
  std::vector<std::size_t> hintsUsed_;  // per place: the hints the query read
  std::optional<std::string> graph_;  // the "graph" of the order entry being read
  int depth_ = 0;
  bool tooDeep_ = false;
  bool rootIsObject_ = false;
};

// Reads the first JSON value of a text and hands its events to the reader, accepting exactly what
// the document reader (json::Read) accepts: strict JSON with an optional UTF-8 byte order mark,
// well-formed UTF-8 and paired surrogate escapes in texts, and numbers that fit a double. Every
// document of a list goes through it, and the general parser spent most of its time building a
// token byte by byte.
class Scanner {
 public:
  Scanner(std::string_view text, QueryReader& reader) : text_(text), reader_(reader) {}

  // False when the text is no JSON value or the reader stopped.
  bool Run() {
    if (!skipByteOrderMark()) return false;
    std::vector<bool> objects;  // the open containers, innermost last
    for (;;) {
      // A value.
      skipSpace();
      if (atEnd()) return false;
      switch (text_[pos_]) {
        case '{':
          ++pos_;
          if (!reader_.start_object()) return false;
          skipSpace();
          if (!atEnd() && text_[pos_] == '}') {
            ++pos_;
            if (!reader_.end_object()) return false;
            break;
          }
          objects.push_back(true);
          if (!key()) return false;
          continue;
        case '[':
          ++pos_;
          if (!reader_.start_array()) return false;
          skipSpace();
          if (!atEnd() && text_[pos_] == ']') {
            ++pos_;
            if (!reader_.end_array()) return false;
            break;
          }
          objects.push_back(false);
          continue;
        case '"':
          if (!string() || !reader_.string(value_)) return false;
          break;
        case 't':
          if (!literal("true") || !reader_.other()) return false;
          break;
        case 'f':
          if (!literal("false") || !reader_.other()) return false;
          break;
        case 'n':
          if (!literal("null") || !reader_.other()) return false;
          break;
        default:
          if (!number() || !reader_.other()) return false;
          break;
      }
      // After a value: the next member or entry, or the end of containers.
      for (;;) {
        if (objects.empty()) return true;
        skipSpace();
        if (atEnd()) return false;
        const char c = text_[pos_++];
        if (c == ',') {
          if (objects.back() && !key()) return false;
          break;
        }
        if (c != (objects.back() ? '}' : ']')) return false;
        if (!(objects.back() ? reader_.end_object() : reader_.end_array())) return false;
        objects.pop_back();
      }
    }
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  unsigned char byte(std::size_t at) const { return static_cast<unsigned char>(text_[at]); }

  bool skipByteOrderMark() {
    if (text_.empty() || byte(0) != 0xEF) return true;
    if (text_.size() < 3 || byte(1) != 0xBB || byte(2) != 0xBF) return false;
    pos_ = 3;
    return true;
  }

  void skipSpace() {
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // A member name and its colon.
  bool key() {
    skipSpace();
    if (atEnd() || text_[pos_] != '"' || !string() || !reader_.key(value_)) return false;
    skipSpace();
    if (atEnd() || text_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t from = pos_;
    while (!atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > from;
  }

  // A number; one a double cannot hold (which json::Read refuses) is refused too.
  bool number() {
    const std::size_t from = pos_;
    const bool negative = !atEnd() && text_[pos_] == '-';
    if (negative) ++pos_;
    if (atEnd()) return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    bool whole = true;
    if (!atEnd() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
      whole = false;
    }
    if (!atEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!atEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
      whole = false;
    }
    const char* first = text_.data() + from;
    const char* last = text_.data() + pos_;
    if (whole) {
      std::int64_t signedValue = 0;
      std::uint64_t unsignedValue = 0;
      const auto fits = negative ? std::from_chars(first, last, signedValue).ec : std::from_chars(first, last, unsignedValue).ec;
      if (fits == std::errc()) return true;
    }
    const std::string token(first, last);
    return std::isfinite(std::strtod(token.c_str(), nullptr));
  }

  bool hex4(std::uint32_t& code) {
    if (text_.size() - pos_ < 4) return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  void appendUTF8(std::uint32_t code) {
    if (code < 0x80) {
      token_ += static_cast<char>(code);
    } else if (code < 0x800) {
      token_ += static_cast<char>(0xC0 | (code >> 6));
      token_ += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      token_ += static_cast<char>(0xE0 | (code >> 12));
      token_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      token_ += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      token_ += static_cast<char>(0xF0 | (code >> 18));
      token_ += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      token_ += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      token_ += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool escape() {
    if (atEnd()) return false;
    switch (text_[pos_++]) {
      case '"': token_ += '"'; return true;
      case '\\': token_ += '\\'; return true;
      case '/': token_ += '/'; return true;
      case 'b': token_ += '\b'; return true;
      case 'f': token_ += '\f'; return true;
      case 'n': token_ += '\n'; return true;
      case 'r': token_ += '\r'; return true;
      case 't': token_ += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return false;
      pos_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUTF8(code);
    return true;
  }

  // The length of the well-formed UTF-8 sequence of more than one byte at the position, else 0.
  std::size_t sequence() const {
    const unsigned char lead = byte(pos_);
    unsigned char low = 0x80, high = 0xBF;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return 0;
    }
    if (text_.size() - pos_ < length) return 0;
    if (byte(pos_ + 1) < low || byte(pos_ + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
      if (byte(pos_ + i) < 0x80 || byte(pos_ + i) > 0xBF) return 0;
    }
    return length;
  }

  // A quoted text into value_: a view of the document, or of token_ with its escapes resolved
  // when it has any.
  bool string() {
    const std::size_t start = ++pos_;
    bool escaped = false;
    for (;;) {
      // Runs of plain bytes at once.
      const std::size_t run = pos_ + json::PlainPrefixLength(text_.substr(pos_), false);
      if (escaped) token_.append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (atEnd()) return false;
      const unsigned char c = byte(pos_);
      if (c == '"') {
        value_ = escaped ? std::string_view(token_) : text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escaped) token_.assign(text_.data() + start, pos_ - start);
        escaped = true;
        ++pos_;
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else {
        const std::size_t length = sequence();
        if (length == 0) return false;
        if (escaped) token_.append(text_.data() + pos_, length);
        pos_ += length;
      }
    }
  }

  std::string_view text_;
  QueryReader& reader_;
  std::size_t pos_ = 0;
  std::string token_;       // the last text with escapes, resolved
  std::string_view value_;  // the last text read
};

}  // namespace

std::expected<std::size_t, std::string> ReadStoredQueries(std::string_view document, std::vector<Query>& into) {
  QueryReader reader(into);
  // The first complete value counts, as with json::Read.
  const bool ok = Scanner(document, reader).Run();
  if (reader.TooDeep()) return std::unexpected(fmt::format("invalid JSON: nested deeper than {} levels", json::MaxDepth));
  if (!ok) return std::unexpected(std::string("invalid JSON"));
  if (!reader.RootIsObject()) return std::unexpected(std::string("not a JSON object"));
  return reader.Finish();
}

std::expected<std::vector<Query>, std::string> ReadStoredQueries(std::string_view document) {
  std::vector<Query> queries;
  auto count = ReadStoredQueries(document, queries);
  if (!count) return std::unexpected(std::move(count.error()));
  queries.resize(*count);
  return queries;
}

}  // namespace dravik::worksheet::detail
