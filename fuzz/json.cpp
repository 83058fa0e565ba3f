// The JSON reader as request bodies meet it, and the writer on what it read: writing a read value
// and reading it again must give the same value, and the text must settle.
#include <nlohmann/json.hpp>

#include "check.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  const std::string_view text = fuzz::Text(data, size);
  auto all = json::ReadAll(text);
  auto first = json::Read(text);
  if (all && !first) fuzz::Mismatch("ReadAll took a text Read refused", text, first.error().message);
  if (!first) return 0;

  for (bool escapeHTML : {true, false}) {
    json::WriteOptions options;
    options.escapeHTML = escapeHTML;
    const std::string written = json::Write(*first, options);
    auto again = json::ReadAll(written);
    if (!again) fuzz::Mismatch("written text does not read back", written, again.error().message);
    if (*again != *first) fuzz::Mismatch("value changed through write and read", written, json::Write(*again, options));
    // "-0" reads back as the integer 0, so the text settles after one more pass, not at once.
    const std::string rewritten = json::Write(*again, options);
    auto settled = json::ReadAll(rewritten);
    if (!settled) fuzz::Mismatch("written text does not read back", rewritten, settled.error().message);
    if (json::Write(*settled, options) != rewritten)
      fuzz::Mismatch("text changed through read and write", rewritten, json::Write(*settled, options));
  }
  return 0;
}
