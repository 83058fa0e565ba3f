/*
 * Turns a result column's text into C++ values, checking the column's type name before parsing.
 * The number, bool and string scanners work on a local value and assign the destination last, so a
 * failed scan leaves it unchanged. Arrays go through VisitArrayElements, one walk over the text
 * that hands each element to a callback: ArrayElements collects copies with it, while the vector
 * scanner in the header walks twice, first to check and count, then to convert. ScanDest forwards
 * to the scanner picked for its pointer's type.
 */
#include "sqldb/scan.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace dravik::sqldb {
namespace {

// For a column refused before its text is parsed. NULL is tested first, so a NULL of the wrong
// type is reported as NULL.
errors::Error mismatch(const SQLColumnValue& column, std::string_view into) {
  if (!column.Text) {
    return errors::New(errors::ErrDatabase, fmt::format("converting NULL to {} is unsupported", into));
  }
  std::string_view type = column.TypeName.empty() ? "unknown" : column.TypeName;
  return errors::New(errors::ErrDatabase, fmt::format("unable to scan value of type {} into {}", type, into));
}

// For text of an accepted type that does not parse. It dereferences Text, so callers must have
// ruled out NULL.
errors::Error unreadable(const SQLColumnValue& column, std::string_view into) {
  return errors::New(errors::ErrDatabase,
                     fmt::format("unable to read {} value \"{}\" as {}", column.TypeName, *column.Text, into));
}

bool isIntegerType(std::string_view type) {
  return type == "int2" || type == "int4" || type == "int8" || type == "oid";
}

// The column's type need not match T's width, only the value must fit: "7" from an int8 column
// scans into int16, while "40000" from an int4 column gives the range error.
template <class T>
errors::Status scanInteger(const SQLColumnValue& column, T& out, std::string_view into) {
  if (!column.Text || !isIntegerType(column.TypeName)) return std::unexpected(mismatch(column, into));
  std::string_view text = *column.Text;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(errors::New(
        errors::ErrDatabase, fmt::format("value {} of type {} is out of the range of {}", text, column.TypeName, into)));
  }
  // from_chars stops at the first character it can't use, so "12x" parses as 12 with end short of
  // the text; comparing end refuses it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(unreadable(column, into));
  out = value;
  return {};
}

// Reads an element up to its end: a quoted element with its escapes undone, or a bare one, which
// is NULL when it reads NULL in any case.
struct arrayReader {
  // A view, so the column's text must outlive the reader.
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at >= text.size(); }
  // Has no bounds check: call done first.
  char peek() const { return text[at]; }
  void skipBlanks() {
    while (!done() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at;
  }
};

}  // namespace

errors::Status ColumnScanner<std::int16_t>::Scan(const SQLColumnValue& column, std::int16_t& out) {
  return scanInteger(column, out, "int16");
}
errors::Status ColumnScanner<std::int32_t>::Scan(const SQLColumnValue& column, std::int32_t& out) {
  return scanInteger(column, out, "int32");
}
errors::Status ColumnScanner<std::int64_t>::Scan(const SQLColumnValue& column, std::int64_t& out) {
  return scanInteger(column, out, "int64");
}

errors::Status ColumnScanner<double>::Scan(const SQLColumnValue& column, double& out) {
  std::string_view type = column.TypeName;
  bool numeric = type == "float4" || type == "float8" || type == "numeric" || isIntegerType(type);
  if (!column.Text || !numeric) return std::unexpected(mismatch(column, "float64"));
  std::string_view text = *column.Text;
  if (text == "NaN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  if (text == "Infinity" || text == "-Infinity") {
    out = text.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return {};
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A numeric beyond the double range reads as infinity rather than failing.
  if (ec == std::errc::result_out_of_range && type == "numeric") {
    // The parse leaves value unset here, so the sign comes from the text: "-1" followed by 400
    // zeros gives negative infinity. A float4 or float8 out of range falls through to the error
    // below.
    out = text.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return {};
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected(unreadable(column, "float64"));
  out = value;
  return {};
}

errors::Status ColumnScanner<bool>::Scan(const SQLColumnValue& column, bool& out) {
  if (!column.Text || column.TypeName != "bool") return std::unexpected(mismatch(column, "bool"));
  if (*column.Text == "t" || *column.Text == "true") {
    out = true;
  } else if (*column.Text == "f" || *column.Text == "false") {
    out = false;
  } else {
    return std::unexpected(unreadable(column, "bool"));
  }
  return {};
}

errors::Status ColumnScanner<std::string>::Scan(const SQLColumnValue& column, std::string& out) {
  // NULL is refused here, before FieldString sees it, because a plain string has no way to show
  // it.
  if (!column.Text) return std::unexpected(mismatch(column, "string"));
  request::FieldString field;
  if (auto st = field.Scan(column); !st) return st;
  out = std::move(field.Value);
  return {};
}

errors::Status ColumnScanner<request::FieldString>::Scan(const SQLColumnValue& column, request::FieldString& out) {
  return out.Scan(column);
}
errors::Status ColumnScanner<request::FieldInt64>::Scan(const SQLColumnValue& column, request::FieldInt64& out) {
  return out.Scan(column);
}
errors::Status ColumnScanner<request::FieldTime>::Scan(const SQLColumnValue& column, request::FieldTime& out) {
  return out.Scan(column);
}

// Strips one underscore at most; a name without one, or an empty name, comes back unchanged.
std::string_view ArrayElementType(std::string_view arrayTypeName) {
  if (arrayTypeName.starts_with('_')) arrayTypeName.remove_prefix(1);
  return arrayTypeName;
}

// Reads one level of braces only. The count includes NULL elements, so "{1,NULL}" gives 2.
errors::Result<std::size_t> VisitArrayElements(const SQLColumnValue& column, void* state, ArrayElementVisitor visit) {
  if (!column.Text) return std::unexpected(mismatch(column, "array"));
  std::string_view text = *column.Text;
  // With no type name only a leading brace counts as an array, so untyped text that leads with
  // bounds is refused.
  bool arrayType = column.TypeName.starts_with('_') || (column.TypeName.empty() && text.starts_with('{'));
  if (!arrayType) return std::unexpected(mismatch(column, "array"));
  auto malformed = [&] {
    return std::unexpected(errors::New(errors::ErrDatabase, fmt::format("malformed array value \"{}\"", text)));
  };

  arrayReader in{text};
  // Arrays whose lower bound is not 1 lead with their bounds: "[0:1]={1,2}".
  if (text.starts_with('[')) {
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return malformed();
    // For "[0:1]={1,2}" the equals sign is at 5 and reading resumes at 6, on the brace. The bounds
    // are skipped, not kept.
    in.at = equals + 1;
  }
  in.skipBlanks();
  if (in.done() || in.peek() != '{') return malformed();
  ++in.at;

  std::size_t count = 0;
  auto deliver = [&](std::optional<std::string_view> element) -> errors::Status {
    ++count;
    return visit ? visit(state, element) : errors::Status{};
  };
  // An element with escapes is undone into here; one without is a view of the text.
  std::string unescaped;
  in.skipBlanks();
  // An empty array must be caught before the loop, which expects an element first and would call
  // "{}" malformed.
  if (!in.done() && in.peek() == '}') {
    ++in.at;
    in.skipBlanks();
    if (!in.done()) return malformed();
    return count;
  }
  while (true) {
    in.skipBlanks();
    if (in.done()) return malformed();
    if (in.peek() == '{') {
      return std::unexpected(errors::New(errors::ErrDatabase,
                                         fmt::format("unable to scan multidimensional array \"{}\" into a list", text)));
    }
    if (in.peek() == '"') {
      ++in.at;
      const std::size_t start = in.at;
      bool escaped = false;
      unescaped.clear();
      while (true) {
        if (in.done()) return malformed();
        char c = in.peek();
        if (c == '"') break;
        if (c == '\\') {
          // The first escape copies what was read so far; from then on each character is appended.
          // For "a\"b" in quotes, "a" is copied, the backslash skipped, then the quote and "b"
          // appended. The escaped quote never reaches the closing test above.
          if (!escaped) unescaped.assign(text.substr(start, in.at - start));
          escaped = true;
          ++in.at;
          if (in.done()) return malformed();
          c = in.peek();
        }
        if (escaped) unescaped += c;
        ++in.at;
      }
      // Delivered with no NULL test: a quoted "NULL" is the four-letter string, and a quoted empty
      // element is an empty string.
      const std::string_view element = escaped ? std::string_view(unescaped) : text.substr(start, in.at - start);
      ++in.at;
      if (auto st = deliver(element); !st) return std::unexpected(std::move(st.error()));
    } else {
      std::size_t start = in.at;
      while (!in.done() && in.peek() != ',' && in.peek() != '}') ++in.at;
      std::string_view bare = text.substr(start, in.at - start);
      while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
      // Catches "{1,,2}" and "{1,}": an empty element has to be quoted.
      if (bare.empty()) return malformed();
      // Setting bit 0x20 lower-cases an ASCII letter, so NULL, null and Null all match.
      bool isNull = bare.size() == 4 && (bare[0] | 0x20) == 'n' && (bare[1] | 0x20) == 'u' &&
                    (bare[2] | 0x20) == 'l' && (bare[3] | 0x20) == 'l';
      if (auto st = deliver(isNull ? std::nullopt : std::optional<std::string_view>(bare)); !st) {
        return std::unexpected(std::move(st.error()));
      }
    }
    in.skipBlanks();
    if (in.done()) return malformed();
    char separator = in.peek();
    ++in.at;
    if (separator == '}') break;
    if (separator != ',') return malformed();
  }
  // Only blanks may follow the closing brace. Text after it fails the walk, although visit has by
  // then seen the elements.
  in.skipBlanks();
  if (!in.done()) return malformed();
  return count;
}

errors::Result<std::vector<std::optional<std::string>>> ArrayElements(const SQLColumnValue& column) {
  std::vector<std::optional<std::string>> elements;
  // The lambda captures nothing, as it must to become a plain function pointer; the vector travels
  // through the state pointer. Each element is copied because its view may point into a buffer the
  // next one reuses.
  auto walked = VisitArrayElements(column, &elements, [](void* raw, std::optional<std::string_view> element) {
    static_cast<std::vector<std::optional<std::string>>*>(raw)->emplace_back(element);
    return errors::Status{};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return elements;
}

errors::Status ScanDest::operator()(const SQLColumnValue& column) const {
  // A default-constructed ScanDest has no scanner and ends here.
  if (scan_ == nullptr) return std::unexpected(errors::New(errors::ErrDatabase, "scan destination is missing"));
  return scan_(dest_, column);
}

}  // namespace dravik::sqldb
