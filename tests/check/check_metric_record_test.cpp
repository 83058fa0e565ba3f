// The bundle's metric record: validation, equality, the conversion of stored rows and the agent's
// type codes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "check/metric.h"

namespace dravik::check {
namespace {

TEST(MetricRecordTest, ValidationAndEquality) {
  Metric m{.Name = "", .Type = "numeric", .Status = "active"};
  EXPECT_TRUE(m.Validate().has_value());  // an empty name passes
  // Types and statuses come from fixed lists and are compared case-sensitively, so "Numeric" is
  // refused.
  EXPECT_EQ((Metric{.Type = "Numeric", .Status = "active"}).Validate().error().Msg, "invalid metric type: Numeric");
  EXPECT_EQ((Metric{.Type = "numeric", .Status = "enabled"}).Validate().error().Msg, "invalid metric status: enabled");

  Metric a{.CheckUUID = "u", .Name = "n", .Type = "text", .Status = "active", .Units = "ms"};
  Metric b = a;
  // Tags and result do not count as a difference, but units do, even between "ms" and no value.
  b.Tags = std::vector<std::string>{"x"};
  b.Result = "success";
  EXPECT_TRUE(a.Equals(b));
  b.Units.reset();
  EXPECT_FALSE(a.Equals(b));

  // The check's UUID is left out of the JSON. Missing units are written as null, whereas missing
  // tags and result are omitted, as the second document shows.
  EXPECT_EQ(json::Write(b.ToJSON()),
            R"({"name":"n","type":"text","status":"active","units":null,"tags":["x"],"result":"success"})");
  EXPECT_EQ(json::Write(a.ToJSON()), R"({"name":"n","type":"text","status":"active","units":"ms"})");
}

TEST(MetricRecordTest, StoredRowsAndTypeCodes) {
  db::CheckMetric row{.CheckUUID = "u", .MetricName = "n", .Type = "numeric", .Active = true, .Histogram = "active",
                      .CheckModule = "http"};
  // An active histogram marker overrides the stored type, numeric here.
  EXPECT_EQ(metricFromDB(row).Type, "histogram");
  row.Histogram = "false";
  row.CheckModule = "composite";
  // Without that marker the composite module decides the type, again over the stored numeric.
  EXPECT_EQ(metricFromDB(row).Type, "composite");
  row.CheckModule = "http";
  row.Active = false;
  row.Units = "s";
  auto m = metricFromDB(row);
  EXPECT_EQ(m.Type, "numeric");
  // An inactive row is shown as "available", and its tags are an empty list, not an absent one.
  EXPECT_EQ(m.Status, "available");
  EXPECT_EQ(m.Units, "s");
  EXPECT_EQ(m.Tags, std::vector<std::string>{});
  // A row without a type gives an empty string, which Validate is not asked about here.
  row.Type.reset();
  EXPECT_EQ(metricFromDB(row).Type, "");

  // The whole code has to match, not its first letter: "i" is numeric but "ii" is unknown, as is
  // an empty code.
  const std::pair<std::string, std::string> codes[] = {{"s", "text"}, {"L", "numeric"}, {"i", "numeric"},
                                                       {"n", "numeric"}, {"H", "histogram"}, {"x", "unknown"},
                                                       {"ii", "unknown"}, {"", "unknown"}};
  for (const auto& [code, type] : codes) EXPECT_EQ(getMetricTypeFromCode(code), type) << code;
}

}  // namespace
}  // namespace dravik::check
