/*
 * Appends JSON to the caller's string with a single flag in place of a stack of open containers:
 * comma_ tells whether the next item needs a comma before it. The caller must pair begins with
 * ends and follow each key with one value.
 */
#include "json/stream.h"

#include <charconv>

namespace dravik::json {

Stream& Stream::open(char c) {
  separate();
  out_ += c;
  comma_ = false;
  return *this;
}

Stream& Stream::close(char c) {
  out_ += c;
  // A closed container is itself an item of its parent, so a comma is due next even after an empty
  // one: [[],1].
  comma_ = true;
  return *this;
}

Stream& Stream::Key(std::string_view key) {
  separate();
  AppendQuoted(out_, key, escapeHTML_);
  out_ += ':';
  // The value after a key takes no comma but sets the flag again, giving "a":1,"b":2.
  comma_ = false;
  return *this;
}

Stream& Stream::Text(std::string_view text) {
  separate();
  AppendQuoted(out_, text, escapeHTML_);
  return *this;
}

Stream& Stream::Integer(std::int64_t n) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Stream& Stream::Float(double n) {
  separate();
  out_ += FormatFloat(n);
  return *this;
}

Stream& Stream::Flag(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

Stream& Stream::Null() {
  separate();
  out_ += "null";
  return *this;
}

Stream& Stream::Texts(const std::vector<std::string>& texts) {
  BeginArray();
  for (const auto& t : texts) Text(t);
  return EndArray();
}

Stream& Stream::Document(const Value& value) {
  separate();
  WriteOptions options;
  options.escapeHTML = escapeHTML_;
  AppendValue(out_, value, options);
  return *this;
}

Stream& Stream::Written(std::string_view text) {
  separate();
  out_ += text;
  return *this;
}

}  // namespace dravik::json
