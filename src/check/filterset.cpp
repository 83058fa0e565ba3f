/*
 * Turns a bundle's metrics and metric filters into a filter set: a stored row plus the XML
 * document built over it. createFilterset checks the input, derives an expression and a rules
 * text, and uses both with the auto-add limit to look up a row, saving one when none is found. The
 * row must exist before rendering, because the document carries the row's id and version. Errors
 * from the XML helpers travel up as a status, and a partly written document is dropped.
 */
#include "check/filterset.h"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "check/service.h"
#include "config/keys_checks_email.h"
#include "config/keys_service.h"
#include "toolkit/xml_text.h"

namespace dravik::check {

namespace {

// Matched as whole strings, so a variant such as "httptrap:kubernetes" needs its own entry. Keep
// the array size equal to the number of entries: a larger size leaves empty views at the end, and
// an empty type would then match.
constexpr std::array<std::string_view, 19> kFlexModules = {
    "zelk",          "broker",         "statsd",          "ganglia",
    "collectd",      "httptrap",       "opentsdb",        "promtext",
    "snmptrap",      "prometheus",     "statsd_tcp",      "graphite_tls",
    "graphite_plain", "graphite_pickle", "httptrap:kubernetes", "httptrap:cloud_agent_aws",
    "httptrap:cloud_agent_gcp", "httptrap:cloud_agent_azure", "opentsdb:collectd_write_tsdb"};

errors::Error invalid(std::string message) { return errors::New(errors::ErrInvalidValue, std::move(message)); }

// An empty value writes nothing and succeeds, which is how optional attributes are left out. On
// failure the text stays half written, so the caller must discard it.
errors::Status attribute(std::string& out, std::string_view name, std::string_view value) {
  if (value.empty()) return {};
  out += " " + std::string(name) + "=\"";
  if (auto why = toolkit::AppendXMLEscaped(out, value)) return std::unexpected(invalid(*why));
  out += "\"";
  return {};
}

// Unlike attribute, writes the element even when its text is empty.
errors::Status element(std::string& out, std::string_view name, std::string_view text) {
  out += "<" + std::string(name) + ">";
  if (auto why = toolkit::AppendXMLEscaped(out, text)) return std::unexpected(invalid(*why));
  out += "</" + std::string(name) + ">";
  return {};
}

std::string selectorType() {
  return "add_measurement_tag:__selector:" + (config::ServiceIsDev() ? std::string("selector_dev")
                                                                     : config::CheckSelectorTagVal());
}

// "/check_bundle/42" and "42" both give 42. An empty id gives 0 with ok true, the case of a bundle
// without an id; "42x" or a number beyond 32 bits clears ok.
std::int32_t parseBundleID(std::string_view cid, bool& ok) {
  ok = true;
  std::string text(cid);
  // 14 is the length of "/check_bundle/".
  if (auto at = text.find("/check_bundle/"); at != std::string::npos) text.erase(at, 14);
  if (text.empty()) return 0;
  std::int32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  ok = ec == std::errc() && end == text.data() + text.size();
  return id;
}

}  // namespace

bool isFlexModule(std::string_view type) {
  for (auto m : kFlexModules)
    if (m == type) return true;
  return false;
}

std::string filterRulesText(const std::vector<std::vector<std::string>>& filters) {
  json::Value list = json::Value::array();
  for (const auto& f : filters) {
    if (f.size() < 2) {
      // Keeps one array entry per filter even when a filter is too short to describe.
      list.push_back("");
      continue;
    }
    std::string text = f[0] + ":" + f[1];
    if (f.size() > 2) text += "+++TF:" + f[2];
    list.push_back(std::move(text));
  }
  // The text is part of the row lookup, so a change in its format, the line feed included, would
  // stop it matching rows stored earlier. {"deny", "^tmp"} becomes ["deny:^tmp"] and a line feed.
  return json::Write(list) + "\n";
}

std::string metricNamesExpression(const std::vector<Metric>& metrics) {
  // Escaping makes each name match literally: "a.b" and "c" give ^(?:a\.b|c)$.
  constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string out = "^(?:";
  for (std::size_t i = 0; i < metrics.size(); ++i) {
    if (i > 0) out += '|';
    for (char c : metrics[i].Name) {
      if (kMeta.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out + ")$";
}

errors::Result<std::string> FiltersetXML::Marshal() const {
  std::string out = "<filterset";
  errors::Status st = attribute(out, "name", Name);
  // After the first failure st stays failed and the later steps are skipped, so the first error is
  // the one returned.
  if (st) st = attribute(out, "seq", Seq);
  if (st) st = attribute(out, "cull", Cull);
  out += ">";
  for (const auto& r : Rules) {
    if (!st) break;
    out += "<rule";
    for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"id", &r.ID}, {"type", &r.Type},
                               {"stream_tags", &r.StreamTags}, {"metric", &r.Metric},
                               {"metric_auto_add", &r.MetricAutoAdd}}) {
      if (st) st = attribute(out, name, *value);
    }
    out += ">";
    for (const auto& m : r.Metrics)
      if (st) st = element(out, "metric", m);
    out += "</rule>";
  }
  if (st && !SeqEl.empty()) st = element(out, "seq", SeqEl);
  if (!st) return std::unexpected(st.error());
  out += "</filterset>";
  return out;
}

errors::Result<std::string> renderFilterset(const CheckBundle& bundle, const db::CheckFilter& row) {
  // The conditional yields a temporary copy, which the const reference keeps alive to the end of
  // the function.
  const auto& filters = bundle.MetricFilters ? *bundle.MetricFilters : std::vector<std::vector<std::string>>{};
  FiltersetXML doc{.Name = "filterset_" + std::to_string(row.CheckFilterID),
                   .Seq = std::to_string(row.FilterVersion),
                   .Cull = "true",
                   .SeqEl = std::to_string(row.FilterVersion)};
  for (const auto& f : filters) {
    if (f.empty()) return std::unexpected(invalid("invalid filter rule, missing type"));
    FiltersetRule rule;
    if (f[0] == "deny") {
      rule.Type = "deny";
    } else if (f[0] == "allow") {
      // Allowing filters do not allow directly: they jump to the rule with id "dos" at the end,
      // which carries the auto-add limit.
      rule.Type = "skipto:dos";
    } else if (f[0] == "selector") {
      rule.Type = selectorType();
    } else {
      return std::unexpected(invalid("invalid filter rule type: " + f[0]));
    }
    if (f.size() < 2) return std::unexpected(invalid("invalid filter rule, missing regular expression"));
    rule.Metric = f[1];
    // The tag text is taken only from the four-part form: {"allow", "^cpu", "tags", "host:a"} sets
    // metric to ^cpu and stream_tags to host:a.
    if (f.size() > 3 && f[2] == "tags") rule.StreamTags = f[3];
    doc.Rules.push_back(std::move(rule));
  }
  std::vector<std::string> active;
  if (bundle.Metrics) {
    for (const auto& m : *bundle.Metrics)
      if (m.Status == "active" || m.Status.empty()) active.push_back(m.Name);
  }
  if (!active.empty()) {
    // Without filters no "dos" rule is written, so the listed metrics must be allowed directly.
    doc.Rules.push_back(FiltersetRule{.Type = filters.empty() ? "allow" : "skipto:dos", .Metrics = std::move(active)});
  }
  // Order matters from here: the catch-all deny follows the specific rules, and "dos" follows the
  // deny so that it is reached by a jump. One allow filter with limit 5 gives skipto:dos, deny,
  // then dos with metric_auto_add 5.
  doc.Rules.push_back(FiltersetRule{.Type = "deny"});
  if (!filters.empty()) {
    doc.Rules.push_back(FiltersetRule{
        .ID = "dos", .Type = "allow", .MetricAutoAdd = row.AutoAddLimit > 0 ? std::to_string(row.AutoAddLimit) : ""});
  }
  auto xml = doc.Marshal();
  if (!xml) return std::unexpected(errors::Wrap(xml.error(), errors::ErrInvalidValue, "unable to encode filterset xml"));
  return xml;
}

errors::Result<FiltersetResult> Service::createFilterset(const request::Context& ctx, const CheckBundle& bundle,
                                                         std::int32_t checkID, std::int32_t autoAddLimit) {
  const std::string type = bundle.Type.value_or("");
  if (type.empty()) return std::unexpected(invalid("unable to create filterset without check module"));
  const bool hasMetrics = bundle.Metrics && !bundle.Metrics->empty();
  const bool hasFilters = bundle.MetricFilters && !bundle.MetricFilters->empty();
  // With neither list, only a flex module passes, and it needs a limit of at least 1.
  if (!hasMetrics && !hasFilters) {
    if (!isFlexModule(type)) return std::unexpected(invalid("no metrics or filter_rules passed with standard check"));
    if (autoAddLimit < 1) return std::unexpected(invalid("must specify auto_add_limit for flex checks"));
  }
  if (hasFilters && autoAddLimit < 1) return std::unexpected(invalid("missing auto_add_limit with filterset_rules"));

  const std::string rules = filterRulesText(bundle.MetricFilters.value_or(std::vector<std::vector<std::string>>{}));
  std::string expression;
  if (hasFilters) {
    bool ok = true;
    const std::int32_t bundleID = parseBundleID(bundle.CID, ok);
    if (!ok) return std::unexpected(errors::Validation("check_bundle", "_cid", bundle.CID));
    std::int32_t filterCheck = checkID;
    auto lowest = db_->GetFilterCheckID(ctx, nullptr, bundleID);
    // Prefers the check id already recorded for the bundle, so its checks resolve to one
    // expression; this check's own id serves when none is found. Another lookup error stops here
    // instead of starting a second row.
    if (lowest) {
      filterCheck = *lowest;
    } else if (!errors::ErrorHas(&lowest.error(), "filter check id not found")) {
      return std::unexpected(errors::Wrap(lowest.error(), errors::ErrInvalidValue, "filter_check_id missing with filter rules"));
    }
    expression = "check_" + std::to_string(filterCheck);
  } else {
    expression = metricNamesExpression(bundle.Metrics.value_or(std::vector<Metric>{}));
  }

  bool changed = false;
  auto found = db_->GetCheckFilterByFilter(ctx, nullptr, expression, rules, autoAddLimit);
  db::CheckFilter row;
  if (found) {
    row = std::move(*found);
    if (row.AutoAddLimit != autoAddLimit) {
      row.AutoAddLimit = autoAddLimit;
      auto saved = db_->SaveCheckFilter(ctx, nullptr, &row);
      if (!saved) return std::unexpected(saved.error());
      // Continues with the row as saved, since its id and version go into the document.
      row = std::move(*saved);
      changed = true;
    }
  } else if (errors::ErrorHas(&found.error(), "check filter not found")) {
    db::CheckFilter fresh{.FilterRegex = expression, .AutoAddLimit = autoAddLimit, .FilterRulesJSON = rules};
    auto saved = db_->SaveCheckFilter(ctx, nullptr, &fresh);
    if (!saved) return std::unexpected(saved.error());
    row = std::move(*saved);
    changed = true;
  } else {
    return std::unexpected(found.error());
  }

  FiltersetResult out{.Set = Filterset{.FiltersetID = row.CheckFilterID, .FilterRegex = row.FilterRegex,
                                       .AutoAddLimit = row.AutoAddLimit, .FilterVersion = row.FilterVersion,
                                       .FilterRulesJSON = row.FilterRulesJSON},
                      .Changed = changed};
  if (row.FilterVersion < 1) return std::unexpected(errors::New(errors::ErrDatabase, "filter missing its sequence number"));
  // Composite checks keep their row but get no document, and are reported as unchanged even if the
  // row was just saved.
  if (type == "composite") {
    out.Changed = false;
    return out;
  }
  auto xml = renderFilterset(bundle, row);
  if (!xml) return std::unexpected(xml.error());
  out.Set.XML = std::move(*xml);
  return out;
}

}  // namespace dravik::check
