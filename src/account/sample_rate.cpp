/*
 * Answers the sample rate of the caller's account by running a fixed query through the gateway
 * under the service's own account. Service::GetSampleRate packs its gateway, log and permission
 * check into SampleRateDeps, and the free function does the work with them. It settles who is
 * asking and whether they may read the account before it parses the raw query. SampleRateAnswer
 * then shapes the result, or its absence, into the JSON the requested format calls for.
 */
#include "account/sample_rate.h"

#include <nlohmann/json.hpp>

#include "account/service.h"
#include "logger/log.h"
#include "request/accessors.h"

namespace dravik::account {
// The caller's account appears only in the query text and the permission check; the record sent to
// the gateway carries the service's account.
errors::Result<std::optional<data::DF4Result>> GetSampleRate(const request::Context& ctx, std::string_view rawQuery,
                                                       const SampleRateDeps& deps) {
  if (!deps.Gateway) {
    return std::unexpected(errors::New(errors::ErrUnavailable, "account Lumbra client is not available"));
  }
  auto accountID = request::ContextAccountID(ctx);
  if (!accountID) {
    return std::unexpected(errors::New(errors::ErrForbidden, "unable to get account id from context"));
  }
  auto userID = request::ContextUserID(ctx);
  if (!userID) {
    return std::unexpected(errors::New(errors::ErrForbidden, "unable to get user id from context"));
  }
  // With no log given, the null log stands in, so the calls below need no check. The conditional
  // yields a temporary, which the reference keeps alive to the end of the function.
  const auto& log = deps.Log ? deps.Log : std::shared_ptr<logger::Logger>(logger::NullLog());
  // Without a permission check the request is refused, with the same answer as a failed check.
  if (!deps.CheckPermissions) {
    return std::unexpected(errors::New(errors::ErrNotFound, "account not found"));
  }
  // The real reason goes to the log only; the caller gets "account not found" whether the account
  // is missing or merely not permitted.
  if (auto st = deps.CheckPermissions(ctx, request::PermRead, *accountID, *userID); !st) {
    const logger::Data data{{"procedure", "GetSampleRate"}, {"account_id", *accountID}};
    log->Write(ctx, logger::LvlError, st.error(), &data, "unable to verify account permissions");
    return std::unexpected(errors::New(errors::ErrNotFound, "account not found"));
  }

  logger::Data data{{"procedure", "GetSampleRate"}, {"account_id", *accountID}, {"query", std::string(rawQuery)}};
  // Wrapped in a lambda so that its failures and its successes alike reach the closing log entry
  // below. It holds data by reference, so a change made inside shows up in that entry too.
  auto result = [&]() -> errors::Result<std::optional<data::DF4Result>> {
    auto q = parseZELKQuery(rawQuery, deps.Clock);
    if (!q) {
      log->Write(ctx, logger::LvlWarn, q.error(), &data, "unable to parse query parameters");
      return std::unexpected(q.error());
    }
    q->Query = SampleRateQueryText(*accountID, q->MetricClass);
    // Shorter periods are raised to the floor: 15 becomes 60, while 300 stays.
    if (q->Period < 60) q->Period = 60;

    const std::int32_t own = deps.ServiceAccountID > 0 ? deps.ServiceAccountID : SampleRateAccountID();
    lumbra::ZELKQuery record;
    record.AccountID = own;
    record.Query = q->Query;
    record.Start = q->Start;
    record.End = q->End;
    record.Period = q->Period;
    record.Timeout = q->Timeout;
    record.MinPrefill = q->MinPrefill;
    // Keeps the low eight bits only: 257 arrives as 1.
    record.Debug = static_cast<std::uint8_t>(q->Debug & 0xff);
    record.Explain = q->Explain;
    record.Format = "DF4";
    // The flag counts only for a caller with the super permission. It is tested on ctx, the
    // caller's context, before the account is swapped in gatewayCtx.
    record.IgnoreDurationLimits =
        q->IgnoreDurationLimits && request::ContextHasPermissions(ctx, request::PermSuper).has_value();

    // The query runs as the service's own account, on that account's database cluster: the
    // caller's JWT would otherwise name the cluster.
    const request::Context gatewayCtx = ctx.WithValue(request::CtxKeyJWT, std::string())
                                            .WithValue<request::IDValue>(request::CtxKeyAccountID, own);
    auto answer = deps.Gateway->GetZELKQuery(gatewayCtx, &record);
    if (answer.Err) {
      // From here the log shows the parsed parameters in place of the raw text.
      data["query"] = q->ToJSON();
      log->Write(ctx, logger::LvlError, *answer.Err, &data, "unable to execute ZELK query");
      return std::unexpected(*answer.Err);
    }
    // No error and no response is a success without a result, which SampleRateAnswer turns into an
    // empty array.
    if (!answer.Response) return std::optional<data::DF4Result>();
    return std::optional<data::DF4Result>(data::DF4Result::From(*answer.Response));
  }();
  log->Write(ctx, logger::LvlDebug, result ? logger::ErrorArg() : logger::ErrorArg(result.error()), &data,
             "request processed");
  return result;
}

errors::Result<json::Value> SampleRateAnswer(const std::optional<data::DF4Result>& result, std::string_view format) {
  if (!result) return json::Value::array();
  std::string upper(format);
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.empty() || upper == "DF4") return result->ToJSON();
  return result->APIFormat();
}

errors::Result<std::optional<data::DF4Result>> Service::GetSampleRate(const request::Context& ctx,
                                                                std::string_view rawQuery) {
  // Clock and ServiceAccountID keep their defaults, so the account comes from the setting. The
  // lambda's captured this is used only during the call below.
  SampleRateDeps deps;
  deps.Gateway = idb_;
  deps.Log = log_;
  deps.CheckPermissions = [this](const request::Context& c, request::Permissions perm, std::int32_t accountID,
                                 std::int32_t userID) { return CheckPermissions(c, perm, accountID, userID); };
  return account::GetSampleRate(ctx, rawQuery, deps);
}

}  // namespace dravik::account
