// The histogram's binary and JSON (base64 string) forms as they arrive from other services. The
// first byte chooses the form. What decodes must encode and decode again to the same encoding and
// count (bins of count 0 are a histogram's own business: the forms leave them out), and the
// summaries must stay defined on any bins the input held.
#include <memory>
#include <string>

#include "check.h"
#include "qorvantallhist/histogram.h"
#include "qorvantallhist/serialize.h"

namespace {

using namespace qorvantallhist;

void summarise(const Histogram& h) {
  (void)h.Count();
  (void)h.ApproxMean();
  (void)h.ApproxSum();
  (void)h.Min();
  (void)h.Max();
  (void)h.ValueAtQuantile(0.5);
  const double quantiles[] = {0, 0.25, 0.99, 1};
  (void)h.ApproxQuantile(quantiles);
  (void)h.DecStrings();
}

std::string joined(const Histogram& h) {
  std::string out;
  for (const auto& line : h.DecStrings()) out += line + " ";
  return out;
}

std::string binary(const Histogram& h) {
  std::string out;
  StringWriter writer(out);
  if (auto st = h.Serialize(writer); !st) dravik::fuzz::Mismatch("a decoded histogram does not encode", joined(h), st.error().message);
  return out;
}

void sameHistogram(std::string_view form, const Histogram& first, const Histogram& second) {
  if (binary(first) != binary(second) || first.Count() != second.Count())
    dravik::fuzz::Mismatch(form, joined(first), joined(second));
}

void binaryForm(std::string_view bytes) {
  BytesReader reader(bytes);
  Decoded first = DeserializeWithOptions(reader);
  if (!first.histogram) return;
  summarise(*first.histogram);
  const std::string encoded = binary(*first.histogram);
  BytesReader again(encoded);
  Decoded second = DeserializeWithOptions(again);
  if (!second.histogram || second.error) dravik::fuzz::Mismatch("binary form does not read back", joined(*first.histogram), "");
  sameHistogram("binary form", *first.histogram, *second.histogram);
}

void jsonForm(std::string_view text) {
  auto first = New();
  if (!first->UnmarshalJSON(text)) return;
  summarise(*first);
  auto marshalled = first->MarshalJSON();
  if (!marshalled) return;
  auto second = New();
  if (auto st = second->UnmarshalJSON(*marshalled); !st)
    dravik::fuzz::Mismatch("JSON form does not read back", *marshalled, st.error().message);
  sameHistogram("JSON form", *first, *second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = dravik::fuzz::Text(data + 1, size - 1);
  if (data[0] & 1) jsonForm(rest);
  else binaryForm(rest);
  return 0;
}
