// Rebuilding a graph's definition document from the record on every save: one list of lines with
// palette colours and line settings, check details, fresh datapoint ids and share keys, stack sets
// as positions, and the document forms of derive, alpha and lock ranges.
#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "graph/definition.h"
#include "graph/numbers.h"
#include "graph/service.h"
#include "request/accessors.h"
#include "toolkit/json_text.h"
#include "toolkit/parse_number.h"

namespace dravik::graph {
namespace {

// Turns a graph record into the JSON document stored in its row. graphToDB calls SaveDefinition,
// which checks the graph, fills in defaults and runs the savers for datapoints, composites, guides
// and metric clusters in that order, then the one for access keys. Stack positions are counted
// over the whole document, so the lists must be appended in the order they were counted. The
// savers work on copies of the record's lists, and an error ends the save before the record's JSON
// is replaced. New ids come from the ShortIDSource, where an empty text means failure.
constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kShortIDAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890";

// Each list of lines takes its colours from its own cursor over the palette.
class Palette {
 public:
  // A line that brings its own colour does not move the cursor, so the colours follow the
  // uncoloured lines alone; the seventh of them gets #33aa33 again.
  std::string next() {
    static constexpr std::array<std::string_view, 6> kColours{"#33aa33", "#4a00dc", "#caac00",
                                                              "#3377cc", "#00acfa", "#cc3333"};
    std::string c(kColours[cursor_]);
    cursor_ = (cursor_ + 1) % kColours.size();
    return c;
  }

 private:
  std::size_t cursor_ = 0;
};

using StackMap = std::map<std::uint64_t, std::vector<std::int64_t>>;

// The result of one list. The positions in stacks are indexes into the finished document's lines,
// not into this vector, and the ordered map keeps the stacks sorted by number.
struct Lines {
  std::vector<Datapoint> lines;
  StackMap stacks;
};

errors::Error noShortID() { return errors::New(errors::ErrServer, "unable to generate short id"); }

// The identity two datapoints are the same line by, each value as printed; an absent value is
// told apart from every text.
std::string identity(const Datapoint& dp) {
  const auto any = [](const json::Value& v) { return v.is_null() ? std::string("\x01") : "=" + printed(v); };
  const auto text = [](const std::optional<std::string>& v) { return v ? "=" + *v : std::string("\x01"); };
  // The leading letter keeps the three kinds apart, and the control character between the parts
  // keeps neighbouring values from running together. Colour and name are not part of the key, so
  // two lines that differ in them alone count as one.
  if (dp.MetricType == "zelk") return "z" + text(dp.ZELK) + '\x02' + any(dp.Derive);
  if (dp.Search && !dp.Search->empty()) {
    return "s" + text(dp.Search) + '\x02' + text(dp.DataFormula) + '\x02' + any(dp.Derive);
  }
  return "c" + any(dp.CheckID) + '\x02' + text(dp.MetricName) + '\x02' + any(dp.Derive);
}

// The check id a line names after its rule; a ZELK line keeps the value it was given.
std::int64_t checkIDOf(const json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return toolkit::JSONTruncatedInt64(v).value_or(0);
  if (v.is_number_float()) return toolkit::JSONTruncatedInt64(v).value_or(0);
  if (v.is_string()) return toolkit::ParseDecimalInt32(v.get<std::string>()).value_or(0);
  return 0;
}

std::string alphaText(const json::Value& alpha) {
  if (alpha.is_string()) return alpha.get<std::string>();
  if (alpha.is_number_integer() || alpha.is_number_unsigned()) return printed(alpha);
  if (alpha.is_number_float()) return fmt::format("{:.5g}", alpha.get<double>());
  return printed(alpha);
}

LineDefinition lineSettings(const std::string& style, bool hidden) {
  LineDefinition l;
  l.LineWidth = 1;
  l.Radius = 1;
  l.Fill = style == "line" ? json::Value(false) : json::Value("0.3");
  l.Show = !hidden;
  return l;
}

// Works in two passes: the first drops repeated lines, the second checks and completes the rest.
// Duplicates must be gone before positions are counted, or the stacks would point at the wrong
// lines. The record's own datapoints stay as they were.
errors::Result<Lines> SaveDatapoints(const request::Context& ctx, Graph& g, CheckService* checks,
                                     const ShortIDSource& shortID) {
  Lines out;
  std::vector<Datapoint> kept;
  std::vector<std::string> seen;
  for (Datapoint dp : g.Datapoints.value_or(std::vector<Datapoint>{})) {
    // Empty text is made null before the key is built, so a line with an empty derive and one
    // without a derive are seen as the same.
    if (dp.Derive.is_string() && dp.Derive.get<std::string>().empty()) dp.Derive = nullptr;
    if (dp.MetricType == "text") dp.Derive = false;
    auto id = identity(dp);
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(std::move(id));
    kept.push_back(std::move(dp));
  }
  Palette palette;
  const std::string style = g.Style.value_or("area");
  for (std::size_t i = 0; i < kept.size(); ++i) {
    Datapoint& dp = kept[i];
    // The rule has to run before checkIDOf and the alpha step, since it turns the CheckID of check
    // and search lines into an int32 and a numeric alpha into text.
    if (auto st = dp.Validate(); !st) return std::unexpected(std::move(st.error()));
    if (!dp.Color || dp.Color->empty()) dp.Color = palette.next();
    if (!dp.Alpha.is_null()) {
      if (!dp.Lines) dp.Lines.emplace();
      // Alpha takes effect through the fill, and in area graphs alone: an alpha of 0.25 there
      // replaces a fill given in Lines by the text 0.25. For the line style the given fill stands,
      // or the default set further down.
      if (style == "area") dp.Lines->Fill = alphaText(dp.Alpha);
    }
    // The index i is the line's final position, because a kept line is either added to out or ends
    // the save.
    if (dp.Stack) out.stacks[*dp.Stack].push_back(static_cast<std::int64_t>(i));
    std::optional<check::Check> check;
    if (const auto checkID = checkIDOf(dp.CheckID); checkID != 0) {
      auto account = request::ContextAccountID(ctx);
      if (!account) return std::unexpected(std::move(account.error()));
      if (!checks) return std::unexpected(errors::New(errors::ErrUnavailable, "check service is not available"));
      const std::string refusal = "not authorized for check: " + std::to_string(checkID);
      // Tested before the narrowing cast below, which would turn 3000000000 into a different
      // number. Such an id can reach this point on a ZELK line, whose CheckID the rule leaves as
      // given.
      if (checkID < INT32_MIN || checkID > INT32_MAX) return std::unexpected(errors::New(errors::ErrForbidden, refusal));
      auto c = checks->GetCheckByID(ctx, static_cast<std::int32_t>(checkID));
      if (!c) return std::unexpected(errors::Wrap(c.error(), errors::ErrForbidden, refusal));
      if (c->AccountID != *account) return std::unexpected(errors::New(errors::ErrForbidden, refusal));
      check = std::move(*c);
    }
    dp.DPID = shortID(6);
    if (dp.DPID.empty()) return std::unexpected(noShortID());
    if (!dp.Lines) dp.Lines.emplace();
    dp.Lines->LineWidth = 1;
    dp.Lines->Radius = 1;
    dp.Lines->Show = !dp.Hidden;
    dp.Active = true;
    if (dp.Lines->Fill.is_null()) dp.Lines->Fill = style == "line" ? json::Value(false) : json::Value("0.3");
    if (dp.MetricType == "zelk") {
      if (dp.Name.empty()) dp.Name = "ZELK " + std::to_string(i);
      if (dp.MouseTitle.empty()) dp.MouseTitle = dp.Name;
    } else if (dp.Search && !dp.Search->empty()) {
      dp.CheckID = std::int32_t{0};
      // The search text takes the place of the metric name and is copied into MetricDisplayName
      // after this chain, so it has to be set first. ID becomes the nil UUID, as there is no check
      // to take one from.
      dp.MetricName = *dp.Search;
      if (dp.Name.empty()) dp.Name = "Search: " + *dp.Search;
      if (dp.MouseTitle.empty()) dp.MouseTitle = dp.Name;
      dp.ID = kNilUUID;
    } else if (check) {
      if (dp.Name.empty() && dp.MetricName) {
        dp.Name = fmt::format("{}`{}`{}`{}`{}", check->DisplayName, check->Target, check->CheckModule, check->TavoName,
                              *dp.MetricName);
      }
      if (dp.MouseTitle.empty()) dp.MouseTitle = dp.Name;
      dp.ID = check->CheckUUID;
      dp.Module = check->CheckModule;
      dp.Agent = check->TavoName;
      dp.Target = check->Target;
    }
    if (dp.MetricName) dp.MetricDisplayName = *dp.MetricName;
    if (dp.LegendFormula) dp.Math1 = *dp.LegendFormula;
    if (dp.DataFormula) dp.Math2 = *dp.DataFormula;
    if (dp.Axis.empty()) dp.Axis = "l";
    if (!g.LineStyle || *g.LineStyle == "stepped") dp.Lines->Steps = true;
    if (dp.Derive.is_boolean() && !dp.Derive.get<bool>()) {
      dp.NumericType = "average";
    } else if (dp.Derive.is_string()) {
      const auto d = dp.Derive.get<std::string>();
      // The gauge words are renamed: gauge gives average and gauge_stddev gives average_stddev,
      // while counter and the rest pass unchanged. A null derive leaves NumericType alone.
      dp.NumericType = d == "gauge" ? "average" : d == "gauge_stddev" ? "average_stddev" : d;
    }
    out.lines.push_back(std::move(dp));
  }
  return out;
}

// The base is the number of lines ahead of this list, so with three datapoints the composite at
// index 1 takes position 4. The number in the default name counts from 0 within the list instead.
errors::Result<Lines> SaveComposites(Graph& g, std::size_t base) {
  Lines out;
  Palette palette;
  const auto& list = g.Composites.value_or(std::vector<Composite>{});
  for (std::size_t j = 0; j < list.size(); ++j) {
    const Composite& c = list[j];
    if (auto st = c.Validate(); !st) return std::unexpected(std::move(st.error()));
    Datapoint line;
    line.Color = c.Color.empty() ? palette.next() : c.Color;
    if (c.Stack) out.stacks[*c.Stack].push_back(static_cast<std::int64_t>(base + j));
    line.Lines = lineSettings(g.Style.value_or("area"), c.Hidden);
    line.Hidden = c.Hidden;
    line.Name = "Composite " + std::to_string(j);
    line.MouseTitle = line.Name;
    if (c.LegendFormula) line.Math1 = *c.LegendFormula;
    if (c.DataFormula) line.Math2 = *c.DataFormula;
    line.Axis = c.Axis.empty() ? "l" : c.Axis;
    line.MetricType = "composite";
    out.lines.push_back(std::move(line));
  }
  return out;
}

errors::Result<Lines> SaveGuides(Graph& g) {
  Lines out;
  Palette palette;
  const auto& list = g.Guides.value_or(std::vector<Guide>{});
  for (std::size_t j = 0; j < list.size(); ++j) {
    const Guide& guide = list[j];
    if (auto st = guide.Validate(); !st) return std::unexpected(std::move(st.error()));
    Datapoint line;
    line.Color = guide.Color.empty() ? palette.next() : guide.Color;
    // Guides are always drawn filled, whatever the graph's style.
    line.Lines = lineSettings("area", guide.Hidden);
    line.Hidden = guide.Hidden;
    line.Name = guide.Name.empty() ? "Guide " + std::to_string(j) : guide.Name;
    if (guide.LegendFormula) line.Math1 = *guide.LegendFormula;
    if (guide.DataFormula) line.Math2 = *guide.DataFormula;
    line.Axis = "l";
    line.MetricType = "guide";
    out.lines.push_back(std::move(line));
  }
  return out;
}

errors::Result<Lines> SaveMetricClusters(const request::Context& ctx, Graph& g, std::size_t base,
                                         MetricService* metrics) {
  Lines out;
  Palette palette;
  auto list = g.MetricClusters.value_or(std::vector<MetricCluster>{});
  for (std::size_t j = 0; j < list.size(); ++j) {
    MetricCluster& c = list[j];
    if (auto st = c.Validate(); !st) return std::unexpected(std::move(st.error()));
    const auto id = c.MetricCluster.get<std::int32_t>();
    if (!metrics) return std::unexpected(errors::New(errors::ErrUnavailable, "metric cluster service is not available"));
    // The cluster is looked up to prove that it exists; nothing from the answer is used. A not
    // found error is turned into a validation error naming the id, and other errors are passed on.
    if (auto found = metrics->GetMetricClusterByID(ctx, id, ""); !found) {
      if (errors::ErrorHas(&found.error(), "metric cluster not found")) {
        return std::unexpected(
            errors::Validation("metric_cluster", "metric_cluster", "does not exist " + std::to_string(id)));
      }
      return std::unexpected(std::move(found.error()));
    }
    Datapoint line;
    line.MetricClusterID = id;
    line.Color = c.Color && !c.Color->empty() ? *c.Color : palette.next();
    if (c.Stack) out.stacks[*c.Stack].push_back(static_cast<std::int64_t>(base + j));
    line.Lines = lineSettings(g.Style.value_or("area"), c.Hidden);
    line.Hidden = c.Hidden;
    line.AggregateFunc = c.AggregateFunc == "none" ? "" : c.AggregateFunc;
    line.Name = c.Name.empty() ? "Metric Cluster " + std::to_string(j) : c.Name;
    line.MouseTitle = line.Name;
    if (c.LegendFormula) line.Math1 = *c.LegendFormula;
    if (c.DataFormula) line.Math2 = *c.DataFormula;
    line.Axis = c.Axis.empty() ? "l" : c.Axis;
    line.MetricType = "cluster";
    out.lines.push_back(std::move(line));
  }
  return out;
}

errors::Result<std::map<std::string, AccessKey>> SaveAccessKeys(Graph& g, const ShortIDSource& shortID) {
  std::map<std::string, AccessKey> out;
  for (AccessKey k : g.AccessKeys.value_or(std::vector<AccessKey>{})) {
    k.Key = shortID(6);
    if (k.Key.empty()) return std::unexpected(noShortID());
    k.Description = k.Nickname.empty() ? "sharing key" : k.Nickname;
    if (!k.Height) k.Height = "300";
    if (!k.Width) k.Width = "915";
    if (!k.Overlays) k.Overlays.emplace();
    if (!k.CustomZoomLevels) k.CustomZoomLevels.emplace();
    if (k.LockMode == "zoom") {
      // A non-empty list of custom levels makes the date type custom, otherwise it is lock.
      // LockZoomTag is set in both cases and falls back to 2w.
      k.DateType = k.CustomZoomLevels->empty() ? "lock" : "custom";
      k.LockZoomTag = k.LockZoom.empty() ? "2w" : k.LockZoom;
    } else if (k.LockMode == "range") {
      k.DateType = "range";
      k.LockZoomTag.clear();
      for (const auto& [field, value] : {std::pair{"lock_range_start", &k.LockRangeStart},
                                         std::pair{"lock_range_end", &k.LockRangeEnd}}) {
        // The bound is read as seconds and stored as milliseconds, so 1700000000 becomes
        // 1700000000000. The pointers lead into the copy k, which leaves the record in seconds and
        // keeps a later save from multiplying twice.
        auto seconds = getInt64Interface(*value);
        std::string complaint;
        if (!seconds) {
          complaint = seconds.error().Msg;
        } else if (*seconds > std::numeric_limits<std::int64_t>::max() / 1000 ||
                   *seconds < std::numeric_limits<std::int64_t>::min() / 1000) {
          // Milliseconds past the 64-bit range would wrap to another instant.
          complaint = printed(*value) + " is out of range in milliseconds";
        }
        if (!complaint.empty()) {
          return std::unexpected(errors::Validation(
              "access_key", field, printed(*value) + " is an invalid epoch time: " + complaint));
        }
        *value = *seconds * 1000;
      }
    } else {
      k.DateType = "default";
    }
    const std::string key = k.Key;
    out[key] = std::move(k);
  }
  return out;
}

// The day is that of the process's local time zone, so the same second can give different days on
// two hosts. tm_year counts from 1900 and tm_mon from 0, hence the additions.
std::string dayOf(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}/{:02}/{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

void append(std::vector<Datapoint>& to, std::vector<Datapoint>&& from) {
  for (auto& line : from) to.push_back(std::move(line));
}

// Positions for a stack already present go after the earlier ones, so stack 1 with 0 and 2, joined
// by stack 1 with 4, holds 0, 2, 4.
void append(StackMap& to, const StackMap& from) {
  for (const auto& [stack, positions] : from) {
    auto& list = to[stack];
    list.insert(list.end(), positions.begin(), positions.end());
  }
}

}  // namespace

// Builds n characters from OpenSSL's random bytes and returns an empty text if the generator
// fails, which the savers turn into an error. A count of 0 or less also gives an empty text.
std::string GetShortID(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::array<unsigned char, 256> block{};
    if (RAND_bytes(block.data(), static_cast<int>(block.size())) != 1) return "";
    bool drawn = false;
    for (unsigned char b : block) {
      // Six bits give 0 to 63, but the alphabet has 62 characters. Indexes 62 and 63 are skipped
      // instead of wrapped, which keeps the characters equally likely: 0x41 gives index 1, the
      // letter B, and 0xff is passed over.
      const unsigned index = b & 0x3f;
      if (index < kShortIDAlphabet.size()) {
        out += kShortIDAlphabet[index];
        drawn = true;
        break;
      }
    }
    if (!drawn) return "";
  }
  return out;
}

errors::Status SaveDefinition(const request::Context& ctx, Graph& g, CheckService* checks, MetricService* metrics,
                              const ShortIDSource& shortID) {
  if (auto st = g.Validate(); !st) return st;
  Definition doc;
  doc.GraphID = g.CID.starts_with(kGraphPrefix) ? g.CID.substr(kGraphPrefix.size()) : g.CID;
  doc.Saved = g.Saved;
  if (g.Description) doc.Description = *g.Description;
  if (g.Title) doc.Title = *g.Title;
  if (g.LastUpdate) {
    doc.LastUpdateEpoch = *g.LastUpdate;
    doc.LastUpdate = dayOf(*g.LastUpdate);
  }
  const auto axis = [](const std::optional<std::string>& from, json::Value& to) {
    if (from && !from->empty()) to = *from;
  };
  axis(g.LogLeftY, doc.YAxis.Logarithmic);
  axis(g.MaxLeftY, doc.YAxis.Max);
  axis(g.MinLeftY, doc.YAxis.Min);
  axis(g.LogRightY, doc.Y2Axis.Logarithmic);
  axis(g.MaxRightY, doc.Y2Axis.Max);
  axis(g.MinRightY, doc.Y2Axis.Min);
  doc.Lines.Fill = "0.3";
  doc.Lines.Radius = 1;
  doc.Lines.LineWidth = 1;
  doc.Lines.Show = true;
  doc.Lines.Steps = true;
  if (!g.Style) g.Style = "area";
  if (!g.LineStyle) g.LineStyle = "stepped";
  if (*g.LineStyle == "interpolated") doc.Lines.Steps = false;

  auto datapoints = SaveDatapoints(ctx, g, checks, shortID);
  if (!datapoints) return std::unexpected(std::move(datapoints.error()));
  // The size is read while the lines are still in place, because the appends below move them out.
  // It counts the lines left after duplicates were dropped.
  auto composites = SaveComposites(g, datapoints->lines.size());
  if (!composites) return std::unexpected(std::move(composites.error()));
  auto guides = SaveGuides(g);
  if (!guides) return std::unexpected(std::move(guides.error()));
  // With three datapoints, two composites and one guide, the first cluster gets position 6. Guides
  // add no stacks of their own but still take up positions.
  auto clusters =
      SaveMetricClusters(ctx, g, datapoints->lines.size() + composites->lines.size() + guides->lines.size(), metrics);
  if (!clusters) return std::unexpected(std::move(clusters.error()));
  auto keys = SaveAccessKeys(g, shortID);
  if (!keys) return std::unexpected(std::move(keys.error()));

  StackMap stacks = datapoints->stacks;
  append(stacks, composites->stacks);
  append(stacks, clusters->stacks);
  append(doc.Datapoints, std::move(datapoints->lines));
  append(doc.Datapoints, std::move(composites->lines));
  append(doc.Datapoints, std::move(guides->lines));
  append(doc.Datapoints, std::move(clusters->lines));
  // The stack numbers themselves are dropped here; stacks 2 and 7 become the first and second
  // entries, in rising order.
  for (auto& [stack, positions] : stacks) doc.Stacks.push_back(positions);
  doc.AccessKeys = std::move(*keys);

  auto text = doc.Write();
  if (!text) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{text.error(), {}}, errors::ErrInvalidValue,
                                               "unable to marshal graph JSON"));
  }
  g.JSON = std::move(*text);
  return {};
}

errors::Result<db::Graph> graphToDB(const request::Context& ctx, Graph& g, CheckService* checks,
                                    MetricService* metrics) {
  db::Graph row;
  if (!g.CID.empty()) row.GraphID = graphIDOf(g.CID);
  row.AccountID = g.AccountID;
  // Must run before the JSON is copied into the row, since this call is what fills g.JSON.
  if (auto st = SaveDefinition(ctx, g, checks, metrics); !st) return std::unexpected(std::move(st.error()));
  row.JSON = g.JSON;
  row.Saved = g.Saved;
  row.Title = g.Title;
  row.LastUpdate = g.LastUpdate;
  row.Tags = g.Tags.value_or(std::vector<std::string>{});
  row.Description = g.Description;
  row.Notes = g.Notes;
  row.Type = g.Type;
  return row;
}

}  // namespace dravik::graph
