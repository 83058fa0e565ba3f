// One metric by check and name, and the units update.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/request_processed.h"
#include "metric/detail/active_window.h"
#include "metric/service.h"
#include "request/accessors.h"
#include "search/v3_parser.h"
#include "toolkit/duration.h"
#include "toolkit/utf8.h"
#include "toolkit/uuid.h"
#include "tolvarkit/base64.h"

namespace dravik::metric {
namespace {

// The text between double-quote marks with backslash escapes for quote marks, backslashes,
// control characters and bytes that are not UTF-8.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c >= 0x80) {
      const auto decoded = toolkit::DecodeChar(text.substr(at));
      // A byte that cannot be decoded shows up as the replacement character with size 1. A genuine
      // U+FFFD in the text takes three bytes in UTF-8, so it fails the size test and is copied as
      // it stands.
      const bool invalid = decoded.value == toolkit::kReplacementChar && decoded.size == 1;
      if (invalid) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.append(text.substr(at, decoded.size));
      }
      at += decoded.size;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Control characters without a short escape, and DEL, become two hex digits, so byte 0x01
        // is written as \x01.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++at;
  }
  out += '"';
  return out;
}

// Every pair of backslashes as one.
std::string halveBackslashes(std::string_view text) {
  // Scans left to right and skips the second backslash of each pair. An odd one at the end of a
  // run is kept, so three backslashes become two, and a single one before a letter or quote mark
  // is untouched.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

}  // namespace

// Builds one and(...) term list from the name, the check and the stream tags. Name cpu with check
// id 12 and no tags gives and(__name:"cpu",__check_id:12). The check UUID is inserted as it is,
// without quoting, so the caller must have validated it; lookup does so before calling.
std::string metricIDQuery(const IDRequest& req, std::string_view baseName, const std::vector<tolvarkit::Tag>& streamTags) {
  std::string query = "and(__name:";
  // Halving the quoted form's backslashes leaves the closing quote escaped when the name has a
  // backslash before a quote mark or at its end; such a name goes in the base64 form, so it can
  // never swallow the terms after it.
  const bool escapesQuote = baseName.ends_with('\\') || baseName.find("\\\"") != std::string_view::npos;
  if (escapesQuote) {
    query += "b\"" + tolvarkit::EncodeBase64(baseName) + "\"";
  } else {
    query += halveBackslashes(quoted(baseName));
  }
  // The UUID wins when both identifiers are set, and the numeric id is then ignored. With neither
  // set the term would ask for the default id, which is why lookup refuses such a request first.
  if (!req.CheckUUID.empty()) {
    query += ",__check_uuid:" + req.CheckUUID;
  } else {
    query += ",__check_id:" + std::to_string(req.CheckID);
  }
  // Category and value both go in base64, so a comma, colon, quote mark or bracket inside a tag
  // cannot end its term early.
  for (const auto& tag : streamTags) {
    query += ",b\"" + tolvarkit::EncodeBase64(tag.Category) + "\":b\"" + tolvarkit::EncodeBase64(tag.Value) + "\"";
  }
  query += ")";
  return query;
}

// Checks the read permission, prepares the activity window and leaves the search itself to lookup.
// The request is taken by non-const reference because the window is set in it, so the caller's
// object may change.
errors::Result<Metric> Service::GetMetricByID(const request::Context& ctx, IDRequest& req) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  const auto began = std::chrono::steady_clock::now();
  // Runs before the request is put in the log data, so the log shows the window that lookup later
  // passes to activeIn.
  detail::defaultActiveWindow(req.ActiveStart, req.ActiveEnd);
  logger::Data data{{"procedure", "GetMetricByID"}, {"req", req.ToJSON()}};
  auto result = lookup(ctx, req, data);
  // Added only after lookup has returned, so the records that lookup writes do not carry this
  // total time.
  data["time"] = toolkit::FormatDuration(std::chrono::steady_clock::now() - began);
  log_->Write(ctx, logger::LvlDebug, logger::ErrorArg(), &data, "request processed");
  return result;
}

// Validates the request, turns it into a Lumbra query, and gives the first returned item whose
// name fits, joined with its metadata. The checks run before any remote call, so a bad request
// costs no search.
errors::Result<Metric> Service::lookup(const request::Context& ctx, IDRequest& req, const logger::Data& data) {
  // For failures that come from the request, logged as warnings. The error is moved only after the
  // log call has read it.
  auto refuse = [&](errors::Error err) -> errors::Result<Metric> {
    log_->Write(ctx, logger::LvlWarn, err, &data, err.Msg);
    return std::unexpected(std::move(err));
  };
  if (!lumbra_) {
    auto err = errors::New(errors::ErrUnavailable, "server Lumbra client is not available");
    log_->Write(ctx, logger::LvlError, err, &data, err.Msg);
    return std::unexpected(std::move(err));
  }
  // Either identifier is enough: a zero or negative id is accepted as long as a UUID is given.
  if (req.CheckID <= 0 && req.CheckUUID.empty()) {
    return refuse(errors::New(errors::ErrInvalidValue, "no check id or check uuid"));
  }
  if (req.MetricName.empty()) return refuse(errors::New(errors::ErrInvalidValue, "no metric name"));
  if (!req.CheckUUID.empty() && !toolkit::ParseUUID(req.CheckUUID)) {
    return refuse(errors::New(errors::ErrInvalidValue, "invalid check UUID"));
  }
  auto account = request::ContextAccountID(ctx);
  if (!account) {
    return refuse(errors::Wrap(account.error(), errors::ErrForbidden, "unable to retrieve account id from context"));
  }
  // Splits the requested name into the base name and its stream tags, which become separate terms
  // of the query.
  auto name = tolvarkit::ParseMetricName(req.MetricName);
  if (!name) {
    return refuse(errors::WrapForeign(errors::Foreign{name.error().Text(), {}}, errors::ErrInvalidValue,
                                      "unable to parse metric name"));
  }
  // The query text is not sent as built. It is parsed first, and what goes to Lumbra is the text
  // rendered from the tree, so a query that does not parse ends here with a warning.
  search::V3Parser parser(metricIDQuery(req, name->Name, name->StreamTags));
  parser.DecodeBase64(false);
  auto tree = parser.Parse();
  if (!tree) {
    log_->Write(ctx, logger::LvlWarn, tree.error(), &data, "unable to parse Lumbra query AST");
    return std::unexpected(std::move(tree.error()));
  }
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));

  const std::string query = tree->Root ? tree->Root->LumbraQuery(false) : "";
  tolvarkit::FindTagsOptions options;
  options.Activity = req.Activity;
  options.Latest = req.Latest;
  options.CountOnly = req.CountOnly;
  options.Limit = req.Limit;
  const auto began = std::chrono::steady_clock::now();
  auto result = lumbra_->FindTags(ctx, *account, query, options);
  {
    // A copy, so that the query, time and options stay out of the later records written from data.
    logger::Data done = data;
    done["query"] = query;
    done["time"] = toolkit::FormatDuration(std::chrono::steady_clock::now() - began);
    done["options"] = json::Value{{"activity", req.Activity}, {"latest", req.Latest}, {"count_only", req.CountOnly},
                                  {"limit", req.Limit}};
    log_->Write(ctx, logger::LvlDebug, result ? logger::ErrorArg() : logger::ErrorArg(result.error()), &done,
                "Lumbra active query execution completed");
  }
  if (!result) {
    log_->Write(ctx, logger::LvlError, result.error(), &data, "unable to retrieve active metric from Lumbra");
    return std::unexpected(std::move(result.error()));
  }

  // The search may give several items, and the first one that passes the name test decides the
  // result. An item whose name cannot be parsed ends the lookup with an error, even if a later
  // item would fit.
  for (const auto& item : result->Items) {
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    auto itemName = tolvarkit::ParseMetricName(item.MetricName);
    if (!itemName) {
      logger::Data bad = data;
      bad["metric_name"] = item.MetricName;
      bad["result"] = item.MetricName;
      auto err = errors::New(errors::ErrDatabase, "unable to parse metric name");
      log_->Write(ctx, logger::LvlError, err, &bad, "unable to parse metric name");
      return std::unexpected(std::move(err));
    }
    // The request may hold a bare base name or a full name. Asking for cpu accepts an item with
    // base name cpu whatever its tags, while a request that includes tags needs an item whose full
    // name is the same text.
    if (itemName->Name != req.MetricName && item.MetricName != req.MetricName) continue;
    auto m = metric(item, activeIn(item.Activity, req.ActiveStart, req.ActiveEnd));
    if (!m) {
      log_->Write(ctx, logger::LvlError, m.error(), &data, "unable to process metric response");
      return std::unexpected(std::move(m.error()));
    }
    // getMetadata works on a list, so the single metric travels as a list of one. The front()
    // below relies on getting that one element back.
    std::vector<Metric> one;
    one.push_back(std::move(*m));
    auto joined = getMetadata(ctx, std::move(one));
    if (!joined) {
      log_->Write(ctx, logger::LvlError, joined.error(), &data, "unable to annotate metric with metadata");
      return std::unexpected(std::move(joined.error()));
    }
    return std::move(joined->front());
  }
  // Reached when the search gave nothing or no item passed the name test. No warning is logged
  // here; the outcome appears only in the caller's closing debug record.
  return std::unexpected(errors::New(errors::ErrNotFound, "metric not found"));
}

// Converts the metric to a row, stores it, and answers with the metric as GetMetricByID then finds
// it, not with the input. The caller therefore needs the read permission as well as the write
// permission.
errors::Result<Metric> Service::SaveMetric(const request::Context& ctx, const Metric& m) {
  if (auto st = request::ContextHasPermissions(ctx, request::PermWrite); !st) return std::unexpected(st.error());
  logger::Data data{{"procedure", "SaveMetric"}, {"metric", m.ToJSON()}};
  logger::RequestProcessed processed(*log_, ctx, data);
  auto row = metricToDB(m);
  if (!row) {
    logger::Data bad = data;
    bad["error"] = row.error().Text();
    log_->Write(ctx, logger::LvlWarn, row.error(), &bad, "unable to parse metric value");
    return std::unexpected(std::move(row.error()));
  }
  auto stored = db_->SaveMetric(ctx, nullptr, *row);
  if (!stored) {
    log_->Write(ctx, logger::LvlError, stored.error(), &data, "unable to save metric");
    return std::unexpected(std::move(stored.error()));
  }
  // Identifies the metric by what the store returned, not by the caller's input. Only the UUID is
  // set, so metricIDQuery searches by it.
  IDRequest readBack{.CheckUUID = stored->CheckUUID, .MetricName = stored->MetricName};
  // An error from this read is returned although the row has already been stored; nothing here
  // undoes the save.
  auto saved = GetMetricByID(ctx, readBack);
  if (!saved) {
    log_->Write(ctx, logger::LvlError, saved.error(), &data, "unable to get updated metric");
    return std::unexpected(std::move(saved.error()));
  }
  return saved;
}

}  // namespace dravik::metric
