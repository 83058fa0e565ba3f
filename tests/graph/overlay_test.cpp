// The overlay rules on their examples: set keys, ui-specs types and every transform's checks.
#include <functional>

#include <gtest/gtest.h>

#include "graph/overlay.h"

namespace dravik::graph {
namespace {

// Runs the validation of overlay sets, overlays and transform options on small examples and
// compares the exact message, with an empty string for success. This helper builds an overlay that
// passes: equal ids, the type "periodic" and a graph UUID. If a callback is given, the UUID is
// cleared first and the callback fills the options instead. Tests then break one thing at a time,
// and failure() turns the resulting status into the text to compare.
Overlay overlay(std::string id, std::function<void(OverlayDataOptions&)> data) {
  Overlay o;
  o.ID = id;
  o.UISpecs.ID = id;
  o.UISpecs.Type = "periodic";
  o.DataOpts.GraphUUID = "00000000-0000-4000-8000-000000000001";
  if (data) {
    o.DataOpts.GraphUUID.clear();
    data(o.DataOpts);
  }
  return o;
}

std::string failure(const errors::Status& st) { return st ? "" : st.error().Msg; }

TEST(OverlayTest, SetAndOverlayRules) {
  OverlaySet set{.Overlays = {{"a", overlay("a", nullptr)}}, .Title = "t"};
  EXPECT_EQ(failure(set.Validate()), "");
  // A set with neither overlays nor title is valid.
  EXPECT_EQ(failure(OverlaySet{}.Validate()), "");
  // Both ids change together, so the overlay stays consistent in itself and only the map key "a"
  // disagrees with it.
  set.Overlays["a"].ID = "b";
  set.Overlays["a"].UISpecs.ID = "b";
  EXPECT_EQ(failure(set.Validate()), "invalid overlay id: does not match overlay set key");

  Overlay o = overlay("a", nullptr);
  o.UISpecs.ID = "x";
  EXPECT_EQ(failure(o.Validate()), "invalid overlay id: must equal ui specs id");
  // The ids still differ here, yet the type is what gets reported, so the type check comes before
  // the id comparison. Types are case-sensitive.
  o.UISpecs.Type = "Periodic";
  EXPECT_EQ(failure(o.Validate()), "invalid overlay.ui_specs type: invalid value");
  // The callback leaves the graph UUID empty, so the options are judged by their transform, and an
  // unknown name is refused.
  Overlay compare = overlay("a", [](OverlayDataOptions& d) { d.Transform = "other"; });
  EXPECT_EQ(failure(compare.Validate()), "invalid overlay.data_opts transform: invalid transform");
}

TEST(OverlayTest, TransformChecks) {
  using D = OverlayDataOptions;
  // Each entry replaces the options as a whole, so members it does not name have their defaults,
  // and the second part is the message expected. Note the differing period formats: the target
  // period takes "1H" but not "1d", while the model period of anomaly_detection names 1d and 1w as
  // its values. Quantiles are split at commas and each is parsed, so "5,x" complains about "x"
  // alone. Sensitivity includes its upper bound: 100 passes and 101 fails.
  const std::vector<std::pair<std::function<void(D&)>, std::string>> cases{
      {[](D& d) { d = D{.Delay = "5", .Extension = "lua/reg", .Method = "lin", .ModelRelative = "1", .Out = "value",
                        .Transform = "tolvar::reg"}; }, ""},
      {[](D& d) { d = D{.Delay = "x", .Transform = "tolvar::reg"}; },
       "invalid overlay.data_opts delay: parsing \"x\": invalid syntax"},
      {[](D& d) { d = D{.Delay = "5", .Extension = "lua/reg", .Method = "lin", .ModelEnd = "x", .Transform = "tolvar::reg"}; },
       "invalid overlay.data_opts model_end: should be set to ''"},
      {[](D& d) { d = D{.Extension = "lua/x", .Transform = "tolvar::mvalue"}; },
       "invalid overlay.data_opts extension: should be set to lua/mvalue"},
      {[](D& d) { d = D{.Method = "exp", .Transform = "tolvar::reg_v2"}; }, ""},
      {[](D& d) { d = D{.BasePeriod = "0", .Extension = "lua/allquantile", .InPercent = "true", .Inverse = "1",
                        .Quantiles = "5,95", .SingleValue = "0", .TargetPeriod = "1H", .Transform = "tolvar::allquantile"}; },
       ""},
      {[](D& d) { d = D{.BasePeriod = "0", .Extension = "lua/allquantile", .InPercent = "true", .Inverse = "1",
                        .SingleValue = "0", .TargetPeriod = "1d", .Transform = "tolvar::allquantile"}; },
       "invalid overlay.data_opts target_period: invalid duration \"1d\""},
      {[](D& d) { d = D{.BasePeriod = "0", .Extension = "lua/allquantile", .InPercent = "true", .Inverse = "1",
                        .Quantiles = "5,x", .Transform = "tolvar::allquantile"}; },
       "invalid overlay.data_opts quantiles: parsing \"x\": invalid syntax"},
      {[](D& d) { d = D{.BasePeriod = "0", .Extension = "lua/allquantile", .InPercent = "true", .Inverse = "1",
                        .Presets = "all", .SingleValue = "1", .Transform = "tolvar::allquantile"}; },
       "invalid overlay.data_opts presets: must be min_max, box_plot, or custom"},
      {[](D& d) { d = D{.ArrayOutput = "1", .Method = "mult", .Transform = "tolvar::holtwinters"}; }, ""},
      {[](D& d) { d = D{.ArrayOutput = "1", .Method = "x", .Transform = "tolvar::holtwinters"}; },
       "invalid overlay.data_opts method: should be set to add or mult"},
      {[](D& d) { d = D{.Extension = "lua/sliding_window", .TimeShift = "0", .Transform = "tolvar::sliding_window"}; },
       "invalid overlay.data_opts window: parsing \"\": invalid syntax"},
      {[](D& d) { d = D{.Extension = "lua/sliding_window", .TimeShift = "0", .Transform = "tolvar::sliding_window",
                        .Window = "5"}; }, ""},
      {[](D& d) { d = D{.Alerts = "2", .Extension = "lua/anomaly_detection", .Model = "constant", .Sensitivity = "100",
                        .Transform = "tolvar::anomaly_detection", .Version = "1"}; }, ""},
      {[](D& d) { d = D{.Alerts = "2", .Extension = "lua/anomaly_detection", .Model = "constant", .Sensitivity = "101",
                        .Transform = "tolvar::anomaly_detection", .Version = "1"}; },
       "invalid overlay.data_opts sensitivity: must be an integer between 0 and 100"},
      {[](D& d) { d = D{.Alerts = "2", .Extension = "lua/anomaly_detection", .Model = "auto", .ModelPeriod = "1m",
                        .Transform = "tolvar::anomaly_detection"}; },
       "invalid overlay.data_opts model_period: must be '', 1d, or 1w"},
      {[](D& d) { d = D{.Extension = "lua/anomaly_detection", .Transform = "tolvar::histogram_aggregation"}; }, ""},
      {[](D& d) { d = D{.Extension = "lua/histogram_aggregation", .Transform = "tolvar::histogram_aggregation"}; },
       "invalid overlay.data_opts extension: should be set to lua/anomaly_detection"},
  };
  // Counts by index so that a failure names its case; several entries share a transform, which
  // alone would not tell them apart.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    D d;
    cases[i].first(d);
    EXPECT_EQ(failure(d.Validate()), cases[i].second) << "case " << i << " " << d.Transform;
  }
}

}  // namespace
}  // namespace dravik::graph
