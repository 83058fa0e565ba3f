/*
 * Turns document values into JSON text and text into values. Writing walks the document with an
 * explicit stack, and strings go through AppendQuoted, which copies runs found by
 * PlainPrefixLength and escapes or replaces what lies between them. Reading hands the text to
 * nlohmann's parser with a BoundedReader as its event handler, which builds the value and stops
 * the parse at the nesting bound. Both readers return failures as a ParseError rather than letting
 * a parser exception out.
 */
#include "json/json.h"
#include "json/plain_run.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace dravik::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char escape[] = {'\\', 'u', kHex[(code >> 12) & 0xf], kHex[(code >> 8) & 0xf], kHex[(code >> 4) & 0xf],
                         kHex[code & 0xf]};
  out.append(escape, sizeof escape);
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not valid.
size_t validSequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t n = text.size() - i;
  auto cont = [&](size_t k) { return k < text.size() && (byte(k) & 0xc0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 could only begin overlong forms of ASCII, so they match no branch and end at the
  // final 0, as do continuation bytes without a lead.
  if (c >= 0xc2 && c <= 0xdf) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xe0 && c1 < 0xa0) return 0;   // overlong
    if (c == 0xed && c1 >= 0xa0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = byte(i + 1);
    // After 0xf0 a second byte below 0x90 would be overlong; after 0xf4 one from 0x90 up would
    // pass U+10FFFF, the last code point.
    if (c == 0xf0 && c1 < 0x90) return 0;
    if (c == 0xf4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void appendNumber(std::string& out, const Value& value) {
  char buf[32];
  // Unsigned comes first because is_number_integer also holds for it; read as signed, a value from
  // 2^63 up would come out negative.
  if (value.is_number_unsigned()) {
    auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
    out.append(buf, r.ptr);
  } else if (value.is_number_integer()) {
    auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
    out.append(buf, r.ptr);
  } else {
    out += FormatFloat(value.get<double>());
  }
}

void appendIndent(std::string& out, const WriteOptions& options, int depth) {
  if (options.indent.empty()) return;
  out += '\n';
  for (int i = 0; i < depth; ++i) out += options.indent;
}

// Writes a scalar, or opens a container and gives true when it has members to write.
bool appendOpen(std::string& out, const Value& value, const WriteOptions& options) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary:
      out += "null";
      return false;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return false;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      appendNumber(out, value);
      return false;
    case Value::value_t::string:
      AppendQuoted(out, value.get_ref<const std::string&>(), options.escapeHTML);
      return false;
    case Value::value_t::array:
      // An empty container is closed here and never reaches the stack, so indented output shows []
      // or {} with no line break inside.
      out += value.empty() ? "[]" : "[";
      return !value.empty();
    case Value::value_t::object:
      out += value.empty() ? "{}" : "{";
      return !value.empty();
  }
  return false;
}

// Written with a stack of its own rather than recursion, so no document is too deep to write.
void appendValue(std::string& out, const Value& root, const WriteOptions& options) {
  struct Open {
    const Value* container;
    Value::const_iterator next;
    bool first;
  };
  std::vector<Open> open;
  if (appendOpen(out, root, options)) open.push_back({&root, root.cbegin(), true});
  while (!open.empty()) {
    Open& top = open.back();
    // The closing bracket is indented at this depth and the members one step further; the root
    // container has depth 0.
    const int depth = static_cast<int>(open.size()) - 1;
    if (top.next == top.container->cend()) {
      appendIndent(out, options, depth);
      out += top.container->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (!top.first) out += ',';
    top.first = false;
    appendIndent(out, options, depth + 1);
    if (top.container->is_object()) {
      AppendQuoted(out, top.next.key(), options.escapeHTML);
      out += options.indent.empty() ? ":" : ": ";
    }
    const Value& item = *top.next;
    // Moved on before the push below, which may reallocate the stack and leave top dangling. When
    // the child is finished, its parent resumes at the following member.
    ++top.next;
    if (appendOpen(out, item, options)) open.push_back({&item, item.cbegin(), true});
  }
}

// The document model's reader with a bound on nesting: a deeper document is refused as soon as
// the bound is passed, before any of it is built.
class BoundedReader final : public nlohmann::detail::json_sax_dom_parser<Value> {
 public:
  BoundedReader(Value& result, bool exceptions) : json_sax_dom_parser<Value>(result, exceptions) {}

  // The bound is checked before the base class adds the container; returning false makes the
  // parser stop. These methods hide the base's rather than override them, which works because
  // sax_parse is a template on the handler's type.
  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser<Value>::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser<Value>::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser<Value>::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser<Value>::end_array();
  }

  bool TooDeep() const { return tooDeep_; }

 private:
  bool enter() {
    // The flag stays set, so a reader can tell this refusal from a syntax error once the parse has
    // returned false. With the bound at 512, the 513th open container sets it; siblings do not add
    // up, since each end lowers the depth.
    if (++depth_ > MaxDepth) tooDeep_ = true;
    return !tooDeep_;
  }

  int depth_ = 0;
  bool tooDeep_ = false;
};

std::string tooDeepMessage() { return fmt::format("invalid JSON: nested deeper than {} levels", MaxDepth); }

}  // namespace

std::size_t PlainPrefixLength(std::string_view text, bool escapeHTML) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // Whether some byte of the word is zero (never wrong about the word as a whole).
  auto anyZero = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
  // The XOR turns bytes equal to c into zero and leaves the others nonzero, which reduces the
  // search to anyZero.
  auto anyEqual = [&](std::uint64_t w, unsigned char c) { return anyZero(w ^ (ones * c)); };
  const char* data = text.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen at a time: a signed comparison with 0x20 takes the bytes below it and the high ones.
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, below),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (escapeHTML) {
      special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(v, less),
                                                   _mm_or_si128(_mm_cmpeq_epi8(v, greater), _mm_cmpeq_epi8(v, ampersand))));
    }
    // The mask has one bit for each byte, the lowest for the first, so the count of trailing zeros
    // is the offset of the first special byte: mask 0b1000 at i = 16 gives 19.
    if (const int mask = _mm_movemask_epi8(special); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, sizeof w);
    // High bytes, bytes below 0x20, quotes and backslashes.
    std::uint64_t special = (w & highs) | ((w - ones * 0x20) & ~w & highs) | anyEqual(w, '"') | anyEqual(w, '\\');
    if (escapeHTML) special |= anyEqual(w, '<') | anyEqual(w, '>') | anyEqual(w, '&');
    // The subtractions can borrow into higher bytes and mark a neighbour of a real match, so the
    // word tells only that a special byte is present. The byte loop below then finds where.
    if (special != 0) break;
  }
  // Also covers the last bytes of the text when fewer than eight remain.
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (escapeHTML && (c == '<' || c == '>' || c == '&'))) break;
  }
  return i;
}

void AppendQuoted(std::string& out, std::string_view text, bool escapeHTML) {
  out += '"';
  // Bytes that stand for themselves are appended a run at a time; a run ends at a byte to escape
  // or replace.
  size_t run = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Only i moves here; run stays at the first byte not yet appended, so plain stretches and
    // valid multibyte characters between two escapes go out in one append.
    i += PlainPrefixLength(text.substr(i), escapeHTML);
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.append(text.data() + run, i - run);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: appendUnicodeEscape(out, c);
      }
      run = ++i;
      continue;
    }
    const size_t n = validSequenceLength(text, i);
    // U+2028 and U+2029 end lines in JavaScript, so they never appear raw.
    const bool separator = n == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8;
    if (n != 0 && !separator) {
      i += n;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      appendUnicodeEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
      i += n;
    }
    run = i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string Quote(std::string_view text, bool escapeHTML) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, escapeHTML);
  return out;
}

std::string FormatFloat(double value) {
  if (std::isnan(value) || std::isinf(value)) return "null";
  char buf[64];
  double magnitude = std::fabs(value);
  // Zero is excluded because it lies below 1e-6 yet must be written in fixed form, as 0.
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, value,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  // Two-digit negative exponents lose their leading zero: "1e-07" becomes "1e-7".
  size_t n = text.size();
  // to_chars writes at least two exponent digits. In "1e-07" n is 5 and the zero at index 3 goes;
  // "1e-10" has a 1 there and stays, and "1e+21" has no minus sign.
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

std::string Write(const Value& value, const WriteOptions& options) {
  std::string out;
  AppendValue(out, value, options);
  return out;
}

void AppendValue(std::string& out, const Value& value, const WriteOptions& options) {
  appendValue(out, value, options);
  if (options.trailingNewline) out += '\n';
}

std::expected<Value, ParseError> Read(std::string_view text) {
  // The reader with strict=false stops after the first complete value.
  Value result;
  // With exceptions off, a syntax error, empty text included, only makes the parse return false
  // and is reported as plain "invalid JSON".
  BoundedReader sax(result, false);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &sax, Value::input_format_t::json, false);
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what()});
  }
  // Comes before the test of ok, which is false for this refusal too and would hide the more exact
  // message.
  if (sax.TooDeep()) return std::unexpected(ParseError{tooDeepMessage()});
  if (!ok || result.is_discarded()) return std::unexpected(ParseError{"invalid JSON"});
  return result;
}

std::expected<Value, ParseError> ReadAll(std::string_view text) {
  Value result;
  // With exceptions on, a syntax error is thrown and its description goes into the ParseError.
  // Passing the depth bound throws nothing, so it still needs the check after the parse.
  BoundedReader sax(result, true);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &sax, Value::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what()});
  }
  if (sax.TooDeep()) return std::unexpected(ParseError{tooDeepMessage()});
  if (!ok || result.is_discarded()) return std::unexpected(ParseError{"invalid JSON"});
  return result;
}

}  // namespace dravik::json
