// Formatting of texts that come from settings or data with "%s"-style verbs. The format is outside
// text, so it is never handed to a printf-family function: every verb is interpreted here, and a
// verb without an operand, an operand without a verb or a verb that does not fit its operand is
// written as a marker ("%!s(MISSING)", "%!(EXTRA int=3)", "%!d(string=x)") instead of failing.
//
// Verbs: %v (default form; %+v and %w the same), %s, %q, %d, %b, %o, %x, %X, %c, %e, %E, %f, %F,
// %g, %G, %t, %T, %%. Flags "-", "+", " ", "#", "0", a width and a ".precision" are honoured.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace dravik::toolkit {

// The type name that markers print for an operand of a type of the caller's own.
template <class T>
struct FormatTypeName {
  static constexpr std::string_view value = "value";
};

// One operand: a value of a basic kind, or the text of any type that {fmt} can format.
class FormatArg {
 public:
  enum class Kind { Text, Int, Uint, Float, Bool, Nil, Other };

  FormatArg(std::string_view text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const std::string& text) : kind_(Kind::Text), text_(text) {}
  FormatArg(const char* text) : kind_(text ? Kind::Text : Kind::Nil), text_(text ? text : "") {}
  FormatArg(std::nullptr_t) : kind_(Kind::Nil) {}
  FormatArg(bool value) : kind_(Kind::Bool), int_(value ? 1 : 0) {}
  FormatArg(char value) : kind_(Kind::Int), int_(static_cast<unsigned char>(value)) {}
  template <std::signed_integral T>
  FormatArg(T value) : kind_(Kind::Int), int_(value) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T value) : kind_(Kind::Uint), uint_(value) {}
  template <std::floating_point T>
  FormatArg(T value) : kind_(Kind::Float), float_(static_cast<double>(value)) {}

  // Any other type that {fmt} formats: its "{}" text under the given type name.
  template <class T>
    requires(!std::is_arithmetic_v<T> && !std::is_convertible_v<const T&, std::string_view> &&
             fmt::is_formattable<T>::value)
  FormatArg(const T& value)
      : kind_(Kind::Other), text_(), owned_(fmt::format("{}", value)), typeName_(FormatTypeName<T>::value) {
    text_ = owned_;
  }

  FormatArg(const FormatArg& other) { *this = other; }
  FormatArg& operator=(const FormatArg& other) {
    kind_ = other.kind_;
    int_ = other.int_;
    uint_ = other.uint_;
    float_ = other.float_;
    owned_ = other.owned_;
    typeName_ = other.typeName_;
    text_ = other.kind_ == Kind::Other ? std::string_view(owned_) : other.text_;
    return *this;
  }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t intValue() const { return int_; }
  std::uint64_t uintValue() const { return uint_; }
  double floatValue() const { return float_; }
  std::string_view typeName() const;

 private:
  Kind kind_ = Kind::Nil;
  std::string_view text_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  std::string owned_;
  std::string_view typeName_;
};

// The format filled with the operands; never fails.
std::string FormatText(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatText(format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatText(format, list);
  }
}

// The default ("%v") text of one operand.
std::string DefaultText(const FormatArg& arg);

}  // namespace dravik::toolkit
