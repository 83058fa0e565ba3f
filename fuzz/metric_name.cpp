// Metric names with their tag sets, as the statistics routes read the names other components
// report. A canonical name of a name without NULs and invalid bytes (which end or drop parts of
// it) is its own canonical form and carries the same tags.
#include "check.h"
#include "tolvarkit/metric_name.h"
#include "toolkit/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dravik;
  const std::string_view text = fuzz::Text(data, size);
  auto first = tolvarkit::ParseMetricName(text);
  if (!first) return 0;
  if (text.find('\0') != std::string_view::npos || toolkit::ToValidUTF8(text) != text) return 0;
  auto again = tolvarkit::ParseMetricName(first->CanonicalName);
  if (!again) fuzz::Mismatch("a canonical name does not parse", first->CanonicalName, again.error().Text());
  if (again->CanonicalName != first->CanonicalName || again->Name != first->Name ||
      again->StreamTags != first->StreamTags || again->MeasurementTags != first->MeasurementTags)
    fuzz::Mismatch("canonical name", first->CanonicalName, again->CanonicalName);
  return 0;
}
