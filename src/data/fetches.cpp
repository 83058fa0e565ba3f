// DF4 fetches through the gateway, once every stream's check is known to be the account's.
#include <nlohmann/json.hpp>

#include "data/service.h"
#include "logger/log.h"
#include "request/accessors.h"

namespace dravik::data {
namespace {

// Streams and reduce steps keep their order. Format and ShareID are not copied, so neither goes
// out with the gateway record.
lumbra::FetchQuery gatewayQuery(const FetchQuery& q) {
  lumbra::FetchQuery out;
  out.Start = q.Start;
  out.Period = q.Period;
  out.Count = q.Count;
  for (const auto& s : q.Streams)
    out.Streams.push_back(tolvarkit::FetchStream{s.UUID, s.Name, s.Kind, s.Label, s.Transform, s.TransformParams});
  for (const auto& r : q.Reduce) out.Reduce.push_back(tolvarkit::FetchReduce{r.Label, r.Method, r.MethodParams});
  return out;
}

}  // namespace

errors::Result<std::optional<DF4Result>> Service::FetchData(const request::Context& ctx, const FetchQuery& q) {
  auto accountID = readerAccount(ctx);
  if (!accountID) return std::unexpected(accountID.error());

  // A query whose log form fails is logged as null, and the fetch goes on.
  auto logged = q.MarshalJSON();
  const logger::Data data{{"procedure", "FetchData"}, {"query", logged ? std::move(*logged) : json::Value()}};
  // The lambda gathers every exit after the account lookup, so the debug entry below is written
  // for success and failure alike.
  auto result = [&]() -> errors::Result<std::optional<DF4Result>> {
    const lumbra::FetchQuery record = gatewayQuery(q);
    // Every stream must pass before the gateway is called; the first failure ends the request, so
    // there is no result for only some streams.
    for (const auto& s : q.Streams) {
      if (auto owned = verifyCheckAccount(ctx, s.UUID, *accountID); !owned) return std::unexpected(owned.error());
    }
    auto response = lumbra_->FetchData(ctx, *accountID, &record);
    if (!response) {
      // A gateway failure gets this error entry and then the debug entry; a failed ownership check
      // gets only the latter here.
      log_->Write(ctx, logger::LvlError, response.error(), &data, "unable to execute fetch request");
      return std::unexpected(response.error());
    }
    return std::optional<DF4Result>(DF4Result::From(*response));
  }();
  log_->Write(ctx, logger::LvlDebug, result ? logger::ErrorArg() : logger::ErrorArg(result.error()), &data,
              "request processed");
  return result;
}

errors::Result<std::optional<std::vector<GraphResult>>> Service::FetchDataGraph(const request::Context& ctx,
                                                                                const FetchQuery& q) {
  auto result = FetchData(ctx, q);
  if (!result) return std::unexpected(result.error());
  // An absent result stays absent instead of becoming an empty series list.
  if (!*result) return std::optional<std::vector<GraphResult>>();
  return (*result)->GraphResults(q);
}

}  // namespace dravik::data
