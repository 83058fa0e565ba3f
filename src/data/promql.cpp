/*
 * Runs the PromQL queries against the gateway for the caller's account. Each service method hands
 * runPromQL its record, its messages, a function that fills defaults and the gateway call;
 * runPromQL does the checks, the account stamp and the logging in a fixed order. The stamp and the
 * defaults are written into the caller's own record, and the gateway gets a copy of it. Requests
 * refused before the gateway call write no log entry here.
 */
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "data/service.h"
#include "logger/log.h"
#include "request/accessors.h"

namespace dravik::data {
namespace {

struct PromQLOperation {
  const char* procedure;
  const char* nullMessage;
  const char* failureMessage;
};

constexpr PromQLOperation kInstant{"GetPromQLInstantQuery", "invalid PromQL instant query: null",
                                   "unable to execute PromQL instant query"};
constexpr PromQLOperation kRange{"GetPromQLRangeQuery", "invalid PromQL range query: null",
                                 "unable to execute PromQL range query"};
constexpr PromQLOperation kSeries{"GetPromQLSeriesQuery", "invalid PromQL series query: null",
                                  "unable to execute PromQL series query"};
constexpr PromQLOperation kLabels{"GetPromQLLabelQuery", "invalid PromQL label query: null",
                                  "unable to execute PromQL label query"};
// Shares its messages with the label query, so only the procedure name tells the two apart in the
// log.
constexpr PromQLOperation kLabelValues{"GetPromQLLabelValuesQuery", "invalid PromQL label query: null",
                                       "unable to execute PromQL label query"};
constexpr PromQLOperation kMetadata{"GetPromQLMetadataQuery", "invalid PromQL metadata query: null",
                                    "unable to execute PromQL metadata query"};

PromQLAnswer refused(errors::Error err) {
  PromQLAnswer a;
  a.Err = std::move(err);
  return a;
}

std::string unixSeconds(std::chrono::system_clock::time_point t) {
  // Floor rounds down on both sides of the epoch: 1700.9 s gives "1700", and -0.5 s gives "-1".
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// Used for the query and for its result key alike, so the two agree when given the same time.
void instantDefaults(PromQLInstantQuery& q, std::chrono::system_clock::time_point now) {
  if (q.Time.empty()) q.Time = unixSeconds(now);
}

// Steps shared by the six operations: gateway, permission and account, the record's presence, the
// account stamp, the defaults, the gateway call, and the log entries around it. label is set only
// for the label-values query.
template <class Record, class Defaults, class Call>
PromQLAnswer runPromQL(const request::Context& ctx, const PromQLOperation& op, bool hasGateway, logger::Logger& log,
                       Record* query, const std::string* label, Defaults&& defaults, Call&& call) {
  // Must come first: the call passed in dereferences the gateway pointer. Permission and account
  // are then settled before the record is looked at.
  if (!hasGateway) return refused(errors::New(errors::ErrUnavailable, "server Lumbra client is not available"));
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return refused(st.error());
  auto accountID = request::ContextAccountID(ctx);
  if (!accountID) {
    return refused(errors::Wrap(accountID.error(), errors::ErrForbidden, "unable to retrieve account from context"));
  }
  if (!query) return refused(errors::New(errors::ErrInvalidValue, op.nullMessage));
  if (label && label->empty()) {
    return refused(errors::New(errors::ErrInvalidValue, "invalid PromQL label query: missing label name"));
  }

  // Overwrites whatever AccountID the record arrived with, so the query always runs under the
  // account from the context.
  query->AccountID = std::to_string(*accountID);
  defaults(*query);
  // Copied after the stamp and the defaults so that the gateway sees both.
  const Record sent = *query;
  PromQLAnswer answer = call(sent);

  // The log fields are built only for an entry that is written: most answers write none.
  const bool failed = answer.Err.has_value() && log.Enabled(logger::LvlError);
  // A successful answer leaves here unless debug logging is on, which saves building the query's
  // JSON.
  if (!failed && !log.Enabled(logger::LvlDebug)) return answer;
  logger::Data data{{"procedure", op.procedure}, {"query", query->ToJSON()}};
  if (label) data["label"] = *label;
  // Declared outside the branch so that it outlasts it, since err is used again for the debug
  // entry below.
  std::optional<logger::PlainError> plain;
  logger::ErrorArg err;
  if (answer.Err) {
    // The error is either one of the service's own or a PromQLError; the latter is logged by its
    // text, while the answer keeps the original.
    if (const auto* e = std::get_if<errors::Error>(&*answer.Err)) {
      err = logger::ErrorArg(*e);
    } else {
      plain = logger::PlainError{std::get<PromQLError>(*answer.Err).Error()};
      err = logger::ErrorArg(*plain);
    }
    log.Write(ctx, logger::LvlError, err, &data, op.failureMessage);
  }
  log.Write(ctx, logger::LvlDebug, err, &data, "request processed");
  return answer;
}

}  // namespace

// Takes the query by value, so stamping it leaves the caller's record alone. It repeats the
// account stamp and time default of GetPromQLInstantQuery; a change to either there must be made
// here too, or the keys stop matching.
std::string PromQLInstantResultKey(PromQLInstantQuery q, std::int32_t accountID,
                                   std::chrono::system_clock::time_point now) {
  q.AccountID = std::to_string(accountID);
  instantDefaults(q, now);
  return lumbra::PromQLInstantResultKey(q);
}

PromQLAnswer Service::GetPromQLInstantQuery(const request::Context& ctx, PromQLInstantQuery* query) {
  return runPromQL(
      ctx, kInstant, lumbra_ != nullptr, *log_, query, nullptr,
      [&](PromQLInstantQuery& q) { instantDefaults(q, now()); },
      [&](const PromQLInstantQuery& q) { return lumbra_->GetPromQLInstantQuery(ctx, &q); });
}

PromQLAnswer Service::GetPromQLRangeQuery(const request::Context& ctx, PromQLRangeQuery* query) {
  return runPromQL(
      ctx, kRange, lumbra_ != nullptr, *log_, query, nullptr,
      [&](PromQLRangeQuery& q) {
        // Each default fills only a field left empty, and Start is counted back from the current
        // time.
        if (q.Start.empty()) q.Start = unixSeconds(now() - std::chrono::seconds(PromQLDefaultRangeSeconds));
        if (q.End.empty()) q.End = unixSeconds(now());
        if (q.Step.empty()) q.Step = PromQLDefaultStep;
      },
      [&](const PromQLRangeQuery& q) { return lumbra_->GetPromQLRangeQuery(ctx, &q); });
}

PromQLAnswer Service::GetPromQLSeriesQuery(const request::Context& ctx, PromQLSeriesQuery* query) {
  // There are no defaults for this query, so empty fields reach the gateway as they are.
  return runPromQL(
      ctx, kSeries, lumbra_ != nullptr, *log_, query, nullptr, [](PromQLSeriesQuery&) {},
      [&](const PromQLSeriesQuery& q) { return lumbra_->GetPromQLSeriesQuery(ctx, &q); });
}

PromQLAnswer Service::GetPromQLLabelQuery(const request::Context& ctx, PromQLLabelQuery* query) {
  return runPromQL(
      ctx, kLabels, lumbra_ != nullptr, *log_, query, nullptr, [](PromQLLabelQuery&) {},
      [&](const PromQLLabelQuery& q) { return lumbra_->GetPromQLLabelQuery(ctx, &q); });
}

PromQLAnswer Service::GetPromQLLabelValuesQuery(const request::Context& ctx, std::string_view label,
                                               PromQLLabelQuery* query) {
  // An owned copy, because runPromQL takes the label by string pointer; a non-null pointer is also
  // what turns on its empty-label check and the "label" log field.
  const std::string name(label);
  return runPromQL(
      ctx, kLabelValues, lumbra_ != nullptr, *log_, query, &name, [](PromQLLabelQuery&) {},
      [&](const PromQLLabelQuery& q) { return lumbra_->GetPromQLLabelValuesQuery(ctx, name, &q); });
}

PromQLAnswer Service::GetPromQLMetadataQuery(const request::Context& ctx, PromQLMetadataQuery* query) {
  return runPromQL(
      ctx, kMetadata, lumbra_ != nullptr, *log_, query, nullptr, [](PromQLMetadataQuery&) {},
      [&](const PromQLMetadataQuery& q) { return lumbra_->GetPromQLMetadataQuery(ctx, &q); });
}

}  // namespace dravik::data
