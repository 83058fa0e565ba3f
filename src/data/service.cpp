/*
 * Builds the service, settles which account a caller may read, and runs ZELK queries through the
 * gateway. A query string is read, completed with default times and turned into the gateway's
 * record. The result key is built by the same steps as the query itself, so a change to one path
 * has to be made in the other. The account check and the replaceable clock are shared with the
 * metric reads.
 */
#include "data/service.h"

#include <nlohmann/json.hpp>

#include "data/zelk.h"
#include "logger/log.h"
#include "request/accessors.h"

namespace dravik::data {

// A missing logger becomes the null logger, so log_ is used without a test. The gateway and the
// cache may stay null, and methods must test them before use.
Service::Service(std::shared_ptr<logger::Logger> log, std::shared_ptr<Lumbra> gateway,
                 std::shared_ptr<cache::MemcacheClient> cache)
    : log_(log ? std::move(log) : logger::NullLog()), lumbra_(std::move(gateway)), cache_(std::move(cache)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<Lumbra> gateway,
                                    std::shared_ptr<cache::MemcacheClient> cache, std::shared_ptr<stats::Telemetry>) {
  // Callers have to test for null before using the service.
  if (!gateway) return nullptr;
  return std::make_shared<Service>(std::move(log), std::move(gateway), std::move(cache));
}

// The gateway is tested first, then the read permission, then the account, so a caller without
// permission gets that error even when the context holds no account.
errors::Result<std::int32_t> Service::readerAccount(const request::Context& ctx) const {
  if (!lumbra_) return std::unexpected(errors::New(errors::ErrUnavailable, "server Lumbra client is not available"));
  if (auto st = request::ContextHasPermissions(ctx, request::PermRead); !st) return std::unexpected(st.error());
  auto accountID = request::ContextAccountID(ctx);
  if (!accountID) {
    return std::unexpected(
        errors::Wrap(accountID.error(), errors::ErrForbidden, "unable to retrieve account from context"));
  }
  return *accountID;
}

std::chrono::system_clock::time_point Service::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

namespace {

// The gateway's record of a parsed query, its times defaulted (the query is completed in place, for
// the log).
lumbra::ZELKQuery zelkRecord(ZELKQuery& q, std::int32_t accountID, std::chrono::system_clock::time_point t) {
  // Both callers run completeZELKQuery first, which fills missing times with its own one-minute
  // window; these defaults touch just a time that is still 0 after it.
  if (q.Start == 0) q.Start = std::chrono::floor<std::chrono::seconds>(t - std::chrono::days(30)).time_since_epoch().count();
  if (q.End == 0) q.End = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();

  lumbra::ZELKQuery record;
  record.AccountID = accountID;
  record.Query = q.Query;
  record.Start = q.Start;
  record.End = q.End;
  record.Period = q.Period;
  record.Timeout = q.Timeout;
  record.MinPrefill = q.MinPrefill;
  // Keeps the low eight bits: 257 becomes 1 and -1 becomes 255.
  record.Debug = static_cast<std::uint8_t>(static_cast<std::uint64_t>(q.Debug) & 0xffU);
  record.Explain = q.Explain;
  return record;
}

}  // namespace

std::optional<std::string> ZELKResultKey(std::string_view rawQuery, std::int32_t accountID,
                                         std::chrono::system_clock::time_point now) {
  auto q = readZELKQuery(rawQuery);
  if (!q) return std::nullopt;
  return ZELKResultKey(*q, accountID, now);
}

std::string ZELKResultKey(const ZELKQuery& read, std::int32_t accountID, std::chrono::system_clock::time_point now) {
  // Works on a copy, so the caller can still hand its uncompleted reading to GetZELK. Default
  // times are floored to the minute, so two clock readings within one minute give the same window.
  ZELKQuery q = read;
  completeZELKQuery(q, now);
  return lumbra::ZELKResultKey(zelkRecord(q, accountID, now));
}

errors::Result<std::optional<DF4Result>> Service::GetZELK(const request::Context& ctx, std::string_view rawQuery, bool& cached,
                                                         std::optional<ZELKQuery> read) {
  // Set before the first return, so a failure ahead of the gateway call does not leave the
  // caller's old value standing.
  cached = false;
  if (!lumbra_) return std::unexpected(errors::New(errors::ErrUnavailable, "server Lumbra client is not available"));

  auto q = read ? errors::Result<ZELKQuery>(std::move(*read)) : readZELKQuery(rawQuery);
  if (q) completeZELKQuery(*q, now());
  if (!q) {
    // No parsed query exists to log here, so the raw text is used, with its share key redacted.
    const logger::Data data{{"procedure", "GetZELK"}, {"query", redactShareID(rawQuery)}};
    log_->Write(ctx, logger::LvlWarn, q.error(), &data, "unable to parse ZELK query");
    return std::unexpected(q.error());
  }
  auto accountID = readerAccount(ctx);
  if (!accountID) return std::unexpected(accountID.error());

  lumbra::ZELKQuery record = zelkRecord(*q, *accountID, now());
  // Without PermSuper the flag is dropped silently rather than refused, and the query runs under
  // the usual limits.
  record.IgnoreDurationLimits =
      q->IgnoreDurationLimits && request::ContextHasPermissions(ctx, request::PermSuper).has_value();

  // The log fields are built only for an entry that is written: most answers write none.
  std::optional<logger::Data> data;
  auto fields = [&]() -> const logger::Data* {
    if (!data) data = logger::Data{{"procedure", "GetZELK"}, {"query", q->ToJSON()}};
    return &*data;
  };
  auto result = [&]() -> errors::Result<std::optional<DF4Result>> {
    auto answer = lumbra_->GetZELKQuery(ctx, &record);
    // Copied before the error test, so a failure that came from the result cache is reported as
    // cached too.
    cached = answer.Cached;
    if (answer.Err) {
      if (log_->Enabled(logger::LvlError))
        log_->Write(ctx, logger::LvlError, *answer.Err, fields(), "unable to execute ZELK query");
      return std::unexpected(*answer.Err);
    }
    if (!answer.Response) return std::optional<DF4Result>();
    return std::optional<DF4Result>(DF4Result::From(*answer.Response));
  }();
  if (log_->Enabled(logger::LvlDebug)) {
    log_->Write(ctx, logger::LvlDebug, result ? logger::ErrorArg() : logger::ErrorArg(result.error()), fields(),
                "request processed");
  }
  return result;
}

}  // namespace dravik::data
