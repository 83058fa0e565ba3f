// Writes a document member by member, straight from a record, in exactly the text that Write
// gives for the same document built as a Value (compact form). Long lists are answered this way:
// building the Value first costs an allocation for nearly every member and text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/json.h"

namespace dravik::json {

class Stream {
 public:
  explicit Stream(std::string& out, bool escapeHTML = true) : out_(out), escapeHTML_(escapeHTML) {}

  Stream& BeginObject() { return open('{'); }
  Stream& EndObject() { return close('}'); }
  Stream& BeginArray() { return open('['); }
  Stream& EndArray() { return close(']'); }
  // A member's key; its value follows.
  Stream& Key(std::string_view key);

  Stream& Text(std::string_view text);
  Stream& Integer(std::int64_t n);
  Stream& Float(double n);  // as Write writes a number that is no integer; NaN and infinities as null
  Stream& Flag(bool b);
  Stream& Null();
  Stream& Texts(const std::vector<std::string>& texts);
  // A value built as a document, written in place.
  Stream& Document(const Value& value);
  // A value already written by this module's writer with the stream's escaping, appended as it is.
  Stream& Written(std::string_view text);
  bool EscapesHTML() const { return escapeHTML_; }

  // Null when absent; texts, whole numbers and flags as above.
  template <class T>
  Stream& Optional(const std::optional<T>& value) {
    if (!value) return Null();
    if constexpr (std::is_same_v<T, bool>) {
      return Flag(*value);
    } else if constexpr (std::is_integral_v<T>) {
      return Integer(*value);
    } else if constexpr (std::is_floating_point_v<T>) {
      return Float(*value);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return Texts(*value);
    } else {
      return Text(*value);
    }
  }

 private:
  Stream& open(char c);
  Stream& close(char c);
  // A comma before every member of a container but the first; none between a key and its value.
  void separate() {
    if (comma_) out_ += ',';
    comma_ = true;
  }

  std::string& out_;
  bool escapeHTML_;
  bool comma_ = false;
};

}  // namespace dravik::json
