// Reading result columns into C++ values. A column arrives in PostgreSQL's text output form with
// the name of its type; each destination type has a ScanColumn that checks the type and converts
// the text, and refuses anything else with a "Database" error that names both types:
//   16/32/64-bit integers   from int2, int4, int8 and oid columns (range-checked)
//   double                  from float4, float8, numeric and the integer columns
//   bool                    from bool columns
//   std::string             from text-like columns (bytea as its bytes), as request::FieldString
//   std::optional<T>        NULL as empty, else as T
//   std::vector<T>          from array columns, each element as T (NULL elements need optional)
//   request::FieldString, FieldInt64, FieldTime   through their own Scan
// A NULL into a destination that cannot hold it is an error, never a silent zero.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "request/fields.h"

namespace dravik::sqldb {

using request::SQLColumnValue;

// How a destination type reads a column: a specialisation per type with
//   static errors::Status Scan(const SQLColumnValue& column, T& out);
template <class T>
struct ColumnScanner;

#define DRAVIK_SQLDB_SCANNER(T)                                          \
  template <>                                                            \
  struct ColumnScanner<T> {                                              \
    static errors::Status Scan(const SQLColumnValue& column, T& out);    \
  }
DRAVIK_SQLDB_SCANNER(std::int16_t);
DRAVIK_SQLDB_SCANNER(std::int32_t);
DRAVIK_SQLDB_SCANNER(std::int64_t);
DRAVIK_SQLDB_SCANNER(double);
DRAVIK_SQLDB_SCANNER(bool);
DRAVIK_SQLDB_SCANNER(std::string);
DRAVIK_SQLDB_SCANNER(request::FieldString);
DRAVIK_SQLDB_SCANNER(request::FieldInt64);
DRAVIK_SQLDB_SCANNER(request::FieldTime);
#undef DRAVIK_SQLDB_SCANNER

template <class T>
concept Scannable = requires(const SQLColumnValue& column, T& out) {
  { ColumnScanner<T>::Scan(column, out) } -> std::same_as<errors::Status>;
};

template <Scannable T>
errors::Status ScanColumn(const SQLColumnValue& column, T& out) {
  return ColumnScanner<T>::Scan(column, out);
}

template <class T>
struct ColumnScanner<std::optional<T>> {
  static errors::Status Scan(const SQLColumnValue& column, std::optional<T>& out)
    requires Scannable<T>
  {
    if (!column.Text) {
      out.reset();
      return {};
    }
    T value{};
    if (auto st = ColumnScanner<T>::Scan(column, value); !st) return st;
    out = std::move(value);
    return {};
  }
};

// The elements of an array's text form ("{1,NULL,\"a b\"}"), NULL elements as empty. The type name
// is the array's ("_int8"); an empty name is taken for an array only when the text looks like one.
errors::Result<std::vector<std::optional<std::string>>> ArrayElements(const SQLColumnValue& column);
// "int8" for "_int8".
std::string_view ArrayElementType(std::string_view arrayTypeName);

// The same reading without copies: visit is called with each element in order (a view into the
// column's text, or into a buffer for a quoted element with escapes, valid during the call); the
// first failure of visit ends the walk. The form is checked as the walk goes, so elements before a
// malformed part are visited; a null visit only checks the form. Gives the count of elements.
using ArrayElementVisitor = errors::Status (*)(void* state, std::optional<std::string_view> element);
errors::Result<std::size_t> VisitArrayElements(const SQLColumnValue& column, void* state, ArrayElementVisitor visit);

template <class T>
struct ColumnScanner<std::vector<T>> {
  static errors::Status Scan(const SQLColumnValue& column, std::vector<T>& out)
    requires Scannable<T>
  {
    struct State {
      std::vector<T> values;
      std::string_view elementType;
    } state{{}, ArrayElementType(column.TypeName)};
    // The first walk checks the form and counts, so a malformed array fails as such before any
    // element is converted.
    auto count = VisitArrayElements(column, nullptr, nullptr);
    if (!count) return std::unexpected(std::move(count.error()));
    state.values.reserve(*count);
    auto walked = VisitArrayElements(column, &state, [](void* raw, std::optional<std::string_view> element) {
      auto& st = *static_cast<State*>(raw);
      T value{};
      if (auto scanned = ColumnScanner<T>::Scan(SQLColumnValue{element, st.elementType}, value); !scanned) {
        return scanned;
      }
      st.values.push_back(std::move(value));
      return errors::Status{};
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    out = std::move(state.values);
    return {};
  }
};

// One destination of Scan: a pointer to any Scannable value.
class ScanDest {
 public:
  ScanDest() = default;
  template <Scannable T>
  ScanDest(T* dest) : dest_(dest), scan_(&scanInto<T>) {}  // NOLINT(google-explicit-constructor)

  errors::Status operator()(const SQLColumnValue& column) const;

 private:
  template <class T>
  static errors::Status scanInto(void* dest, const SQLColumnValue& column) {
    return ColumnScanner<T>::Scan(column, *static_cast<T*>(dest));
  }

  void* dest_ = nullptr;
  errors::Status (*scan_)(void*, const SQLColumnValue&) = nullptr;
};

}  // namespace dravik::sqldb
