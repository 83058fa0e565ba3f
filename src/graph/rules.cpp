// The rules a graph and its lines must pass before they are written. The datapoint and
// metric-cluster rules leave the identifiers in the integer form the writer looks them up by.
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "graph/graph.h"
#include "graph/numbers.h"
#include "toolkit/parse_number.h"

namespace dravik::graph {
namespace {

// Checks the parts of a graph record and stops at the first value that breaks a rule, answering
// with an error that carries the object, the field and either a message or the value itself. The
// graph, composite, guide and access key rules read the record without changing it. The datapoint
// and metric cluster rules may also rewrite identifier fields, so code that reads those fields as
// integers has to run the rule first. An empty optional text is treated like an absent one when a
// datapoint's locator is chosen.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

bool colour(const std::string& text) {
  // Six hex digits with an optional two more, the # being optional: 33aa33 and #33aa3380 pass,
  // #3a3 does not.
  static const RE2 pattern(R"(^\#?([a-fA-F0-9]{6})([a-fA-F0-9]{2})?$)");
  return RE2::FullMatch(text, pattern);
}

bool zoomLevel(const std::string& text) {
  static const RE2 pattern(R"(^[0-9]+[hdwmy]$)");
  return RE2::FullMatch(text, pattern);
}

std::unexpected<errors::Error> refuse(std::string_view object, std::string_view field, const std::string& value) {
  return std::unexpected(errors::Validation(object, field, value));
}

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

errors::Status Graph::Validate() const {
  if (!present(Title)) return refuse("graph", "title", "graph must contain a title");
  if (!Datapoints || Datapoints->empty()) return refuse("graph", "datapoints", "graph datapoints not specified");
  if (Style && *Style != "area" && *Style != "line") return refuse("graph", "style", "must be either area or line");
  return {};
}

errors::Status Datapoint::Validate() {
  std::int64_t c = 0;
  if (CheckID.is_string()) {
    const auto text = CheckID.get<std::string>();
    auto id = toolkit::ParseDecimalInt32(text);
    if (!id) return refuse("datapoint", "check_id", intParseError(text, 32));
    c = *id;
  } else if (CheckID.is_number_float()) {
    // A number beyond the 32-bit range names no check.
    const double d = std::trunc(CheckID.get<double>());
    // The range test comes before the cast because converting a double that does not fit is
    // undefined. 12.9 has become 12 by now, while 3e9 and NaN give 0 and so count as no check.
    c = (d >= std::numeric_limits<std::int32_t>::min() && d <= kInt32Max) ? static_cast<std::int64_t>(d) : 0;
  } else if (CheckID.is_number_integer()) {
    c = static_cast<std::int32_t>(static_cast<std::uint32_t>(CheckID.get<std::int64_t>()));
  }
  const bool m = present(MetricName), z = present(ZELK), s = present(Search);
  // An id of 0 or below leaves ZELK or search to locate the data, and a metric name is refused. An
  // id above 0 needs a metric name and excludes the other two. A datapoint that passes therefore
  // has exactly one locator.
  if (c <= 0) {
    if (!m && !z && !s) return refuse("datapoint", "check_id+metric_name, zelk, or search", "no valid metric locator defined");
    if (m) return refuse("datapoint", "check_id", "metric_name requires a valid check_id");
    if (z) {
      if (MetricType != "zelk") return refuse("datapoint", "zelk", "metric_type must be 'zelk' for zelk query");
      if (s) return refuse("datapoint", "zelk", "search and zelk are mutually exclusive");
    } else {
      // A search line gets a plain integer 0, whatever form its id came in. The ZELK branch leaves
      // CheckID untouched, which is why checkIDOf has to cope with text and floats.
      CheckID = std::int32_t{0};
    }
  } else {
    if (!m) return refuse("datapoint", "metric_name", "check_id requires a metric_name");
    if (z) return refuse("datapoint", "check_id", "zelk and check_id+metric_name are mutually exclusive");
    if (s) return refuse("datapoint", "check_id", "search and check_id+metric_name are mutually exclusive");
    CheckID = static_cast<std::int32_t>(c);
  }
  if (Derive.is_string()) {
    const auto d = Derive.get<std::string>();
    static constexpr std::string_view kWords[] = {"",       "false",        "gauge",         "derive",
                                                  "counter", "gauge_stddev", "derive_stddev", "counter_stddev"};
    bool known = false;
    for (auto w : kWords) known = known || d == w;
    if (!known) return refuse("datapoint", "derive", d);
  }
  if (Color && !colour(*Color)) return refuse("datapoint", "color", *Color);
  if (Alpha.is_string()) {
    const auto text = Alpha.get<std::string>();
    auto a = toolkit::ParseFloat(text);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!a || !(*a >= 0 && *a <= 1)) return refuse("datapoint", "alpha", text);
  } else if (Alpha.is_number()) {
    const double a = Alpha.get<double>();
    if (!(a >= 0 && a <= 1)) return refuse("datapoint", "alpha", printed(Alpha));
    // A number becomes text of up to five significant digits, so 0.123456 turns into 0.12346.
    // After this chain Alpha is either text or null.
    Alpha = fmt::format("{:.5g}", a);
  } else if (!Alpha.is_null()) {
    return refuse("datapoint", "alpha", printed(Alpha));
  }
  return {};
}

errors::Status Composite::Validate() const {
  if (!Color.empty() && !colour(Color)) return refuse("composite", "color", Color);
  return {};
}

errors::Status Guide::Validate() const {
  if (!Color.empty() && !colour(Color)) return refuse("guide", "color", Color);
  return {};
}

// An id beyond the 32-bit range is refused rather than cut to its low bits, which would name
// another cluster.
errors::Status MetricCluster::Validate() {
  constexpr std::string_view kObject = "metric_cluster";
  std::int64_t id = 0;
  if (MetricCluster.is_string()) {
    const auto text = MetricCluster.get<std::string>();
    auto n = toolkit::ParseDecimalInt64(text);
    if (!n || *n <= 0 || *n > kInt32Max) return refuse(kObject, "metric_cluster", text);
    id = *n;
  } else if (MetricCluster.is_number_float()) {
    const double d = MetricCluster.get<double>();
    // The negated test refuses NaN along with zero and negatives. The upper bound is checked on
    // the truncated value, so 2147483647.5 passes as 2147483647.
    if (!(d > 0) || std::trunc(d) > kInt32Max) {
      return refuse(kObject, "metric_cluster", printed(MetricCluster));
    }
    id = static_cast<std::int64_t>(std::trunc(d));
    // A fraction such as 0.5 passes the test for being positive and becomes 0 on truncation, so
    // zero is caught here.
    if (id == 0) return refuse(kObject, "metric_cluster", printed(MetricCluster));
  } else if (MetricCluster.is_number_unsigned()) {
    // The unsigned case must be tested before the integer one, because nlohmann json reports an
    // unsigned number as an integer as well, and reading a huge one as int64 would change its
    // value.
    const auto n = MetricCluster.get<std::uint64_t>();
    if (n == 0 || n > static_cast<std::uint64_t>(kInt32Max)) {
      return refuse(kObject, "metric_cluster", printed(MetricCluster));
    }
    id = static_cast<std::int64_t>(n);
  } else if (MetricCluster.is_number_integer()) {
    const auto n = MetricCluster.get<std::int64_t>();
    if (n <= 0 || n > kInt32Max) return refuse(kObject, "metric_cluster", printed(MetricCluster));
    id = n;
  } else {
    return refuse(kObject, "metric_cluster", "cid is required");
  }
  // The cast loses nothing, as the branches above have held id to 1 through 2147483647.
  // SaveMetricClusters reads the field back as an int32.
  MetricCluster = static_cast<std::int32_t>(id);
  if (Color && !colour(*Color)) return refuse(kObject, "color", *Color);
  return {};
}

errors::Status AccessKey::Validate() const {
  constexpr std::string_view kObject = "access_key";
  const auto zoomRefusal = [](const std::string& v) {
    return v + ", required to be an integer followed by one of the " + "following: h, d, w, m, or y";
  };
  if (CustomZoomLevels) {
    for (const auto& level : *CustomZoomLevels) {
      if (!zoomLevel(level)) return refuse(kObject, "custom_zoom_level", zoomRefusal(level));
    }
  }
  if (!LockZoom.empty() && !zoomLevel(LockZoom)) return refuse(kObject, "lock_zoom", zoomRefusal(LockZoom));
  for (const auto& [field, value] : {std::pair{"height", &Height}, std::pair{"width", &Width}}) {
    if (!*value) continue;
    auto n = toolkit::ParseDecimalInt64(**value);
    if (!n) return refuse(kObject, field, fmt::format("{} is an invalid {}", **value, field));
    if (*n < 0) return refuse(kObject, field, "invalid <0");
  }
  if (LockMode == "range") {
    // The loop fills bounds in the order of its list, start at index 0 and end at index 1, which
    // the comparison after it relies on.
    std::int64_t bounds[2] = {0, 0};
    int i = 0;
    for (const auto& [field, value] : {std::pair{"lock_range_start", &LockRangeStart},
                                       std::pair{"lock_range_end", &LockRangeEnd}}) {
      auto n = getInt64Interface(*value);
      if (!n) {
        return refuse(kObject, field,
                      printed(*value) + " is an invalid epoch time: " + n.error().Msg);
      }
      bounds[i++] = *n;
    }
    if (bounds[1] < bounds[0]) return refuse(kObject, "lock_range_end", "must be greater than lock_range_start");
  } else if (!LockMode.empty() && LockMode != "zoom") {
    return refuse(kObject, "lock_mode", "valid values (range,zoom,'')");
  }
  return {};
}

}  // namespace dravik::graph
