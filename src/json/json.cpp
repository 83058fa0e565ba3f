#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace dravik::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xf];
  out += kHex[(code >> 8) & 0xf];
  out += kHex[(code >> 4) & 0xf];
  out += kHex[code & 0xf];
}

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not valid.
size_t validSequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t n = text.size() - i;
  auto cont = [&](size_t k) { return k < text.size() && (byte(k) & 0xc0) == 0x80; };
  if (c < 0x80) return 1;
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
    if (c == 0xf0 && c1 < 0x90) return 0;
    if (c == 0xf4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

void appendNumber(std::string& out, const Value& value) {
  char buf[32];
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

void appendValue(std::string& out, const Value& value, const WriteOptions& options, int depth) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      appendNumber(out, value);
      return;
    case Value::value_t::string:
      AppendQuoted(out, value.get_ref<const std::string&>(), options.escapeHTML);
      return;
    case Value::value_t::binary:
      out += "null";
      return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        appendIndent(out, options, depth + 1);
        appendValue(out, item, options, depth + 1);
      }
      if (!value.empty()) appendIndent(out, options, depth);
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendIndent(out, options, depth + 1);
        AppendQuoted(out, key, options.escapeHTML);
        out += options.indent.empty() ? ":" : ": ";
        appendValue(out, item, options, depth + 1);
      }
      if (!value.empty()) appendIndent(out, options, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text, bool escapeHTML) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = validSequenceLength(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they never appear raw.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xfe) == 0xa8) {
      appendUnicodeEscape(out, static_cast<unsigned char>(text[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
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
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, value,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  // Two-digit negative exponents lose their leading zero: "1e-07" becomes "1e-7".
  size_t n = text.size();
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
  appendValue(out, value, options, 0);
  if (options.trailingNewline) out += '\n';
}

std::expected<Value, ParseError> Read(std::string_view text) {
  // The SAX parser with strict=false stops after the first complete value.
  Value result;
  nlohmann::detail::json_sax_dom_parser<Value> sax(result, false);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &sax, Value::input_format_t::json, false);
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what()});
  }
  if (!ok || result.is_discarded()) return std::unexpected(ParseError{"invalid JSON"});
  return result;
}

std::expected<Value, ParseError> ReadAll(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(ParseError{e.what()});
  }
}

}  // namespace dravik::json
