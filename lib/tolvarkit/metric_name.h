// Metric names of the time-series database carry their tags inside the name: the bare name, then
// any number of stream-tag sets ("|ST[cat:val,...]") and measurement-tag sets ("|MT{cat:val,...}").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tolvarkit/error.h"

namespace tolvarkit {

// One tag, decoded: quoting escapes resolved and the b"..." base64 form decoded.
struct Tag {
  std::string Category;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

struct MetricName {
  // The name and its tag sets as written, in input order; skipped characters, NULs and invalid
  // bytes aside, only a set opened with the other kind's bracket differs from the input.
  std::string CanonicalName;
  std::string Name;
  std::vector<Tag> StreamTags;
  std::vector<Tag> MeasurementTags;
};

// Splits a metric name into its bare name, tags and canonical form. Any text without tag sets is
// a bare name; a malformed set fails with a plain error text.
Result<MetricName> ParseMetricName(std::string_view name);

}  // namespace tolvarkit
