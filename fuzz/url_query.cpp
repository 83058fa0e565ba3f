// Query strings as every routed request's parameters are read, and the escaping the clients use
// to build them: what EncodeQuery writes must decode to the same values, and each unescape must
// undo its escape.
#include "check.h"
#include "toolkit/url_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  const std::string_view text = fuzz::Text(data, size);
  (void)toolkit::PathUnescape(text);
  if (auto component = toolkit::QueryUnescape(text)) {
    auto back = toolkit::QueryUnescape(toolkit::QueryEscape(*component));
    if (!back || *back != *component) fuzz::Mismatch("query component", *component, back ? *back : "(refused)");
  }
  const std::string path = toolkit::PathEscape(text);
  auto pathBack = toolkit::PathUnescape(path);
  if (!pathBack || *pathBack != text) fuzz::Mismatch("path segment", text, pathBack ? *pathBack : "(refused)");

  auto values = toolkit::ParseQuery(text);
  if (!values) return 0;
  const std::string encoded = toolkit::EncodeQuery(*values);
  auto again = toolkit::ParseQuery(encoded);
  if (!again) fuzz::Mismatch("encoded query does not parse", encoded, again.error().message);
  // Empty names with empty values are skipped pairs once encoded ("=" reads as one), so compare
  // what survives a second encoding.
  if (toolkit::EncodeQuery(*again) != encoded) fuzz::Mismatch("query values", encoded, toolkit::EncodeQuery(*again));
  return 0;
}
