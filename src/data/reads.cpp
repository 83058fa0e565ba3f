// Reads of one metric's stored data, and the check-ownership test that guards them and the
// fetches.
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "data/service.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "request/detail/text_values.h"

namespace dravik::data {
namespace {

// verifyCheckAccount cuts both prefixes off by their length, colon included, so "__account:42"
// leaves "42".
constexpr std::string_view kAccountTag = "__account:";
constexpr std::string_view kCheckIDTag = "__check_id:";
// One day: a check does not change owner while it lives.
constexpr std::int32_t kOwnershipExpiration = 86400;

// A decimal 32-bit value of a cache entry. One that does not read counts as 0, or as the nearest
// 32-bit bound when it is a number out of range; failed tells the caller to log it.
std::int32_t cachedInt32(std::string_view text, bool& failed) {
  request::detail::IntTextFailure why;
  auto n = request::detail::ParseDecimalInt64(text, &why);
  if (!n) {
    failed = true;
    // Bad syntax and overflow both arrive as a failed parse, so the reason text tells them apart:
    // "99999999999999999999" with a range reason becomes 2147483647, while "abc" falls through to
    // 0.
    const bool digits = !text.empty() && text.find_first_not_of("+-0123456789") == std::string_view::npos;
    if (digits && why.reason.find("range") != std::string::npos) {
      return text.front() == '-' ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    }
    return 0;
  }
  // A value can fit 64 bits and still miss 32: 3000000000 is held to 2147483647 and flagged, where
  // a bare cast would turn it into another number.
  if (*n > std::numeric_limits<std::int32_t>::max()) {
    failed = true;
    return std::numeric_limits<std::int32_t>::max();
  }
  if (*n < std::numeric_limits<std::int32_t>::min()) {
    failed = true;
    return std::numeric_limits<std::int32_t>::min();
  }
  failed = false;
  return static_cast<std::int32_t>(*n);
}

// Unlike cachedInt32, this gives none for a value out of range, so an oversized tag cannot match
// an account id by being held to a bound.
std::optional<std::int32_t> tagInt32(std::string_view text) {
  auto n = request::detail::ParseDecimalInt64(text);
  if (!n || *n > std::numeric_limits<std::int32_t>::max() || *n < std::numeric_limits<std::int32_t>::min())
    return std::nullopt;
  return static_cast<std::int32_t>(*n);
}

// Names the series in a Result, such as "42_duration" for check 42. It reads CheckID, so getData
// must have set the verified id first.
std::string cidOf(const Query& q) { return fmt::format("{}_{}", q.CheckID, q.MetricName); }

}  // namespace

// The arguments are written over the parsed record, and getData looks the UUID up from the id when
// CheckUUID is empty. A parse error passes on as it is here, while GetDataByUUID wraps it as
// ErrInvalidParameter.
errors::Result<Result> Service::GetData(const request::Context& ctx, std::int32_t checkID, std::string_view metric,
                                        std::string_view rawQuery) {
  auto parsed = parseDataQuery(rawQuery);
  if (!parsed) return std::unexpected(parsed.error());
  parsed->first.CheckID = checkID;
  parsed->first.MetricName = std::string(metric);
  return getData(ctx, std::move(parsed->first), parsed->second);
}

// With a non-empty UUID getData skips the tag search, and the check id comes from the ownership
// test instead.
errors::Result<Result> Service::GetDataByUUID(const request::Context& ctx, std::string_view checkUUID,
                                              std::string_view metric, std::string_view rawQuery) {
  auto parsed = parseDataQuery(rawQuery);
  if (!parsed) return std::unexpected(errors::Wrap(parsed.error(), errors::ErrInvalidParameter, "unable to parse data query"));
  parsed->first.CheckUUID = std::string(checkUUID);
  parsed->first.MetricName = std::string(metric);
  return getData(ctx, std::move(parsed->first), parsed->second);
}

// GetData and GetDataByUUID both end here. The order matters: account, UUID, ownership, default
// times, then the reader for the type. The readers are given no account id, so the ownership test
// has to come before them.
errors::Result<Result> Service::getData(const request::Context& ctx, Query q, const NumericFormat& format) {
  auto accountID = readerAccount(ctx);
  if (!accountID) return std::unexpected(accountID.error());

  // The lambda gives every outcome after the account check a single exit, so the debug entry below
  // covers them all. It changes q by reference, and that entry therefore shows the UUID, id and
  // times filled in so far.
  auto result = [&]() -> errors::Result<Result> {
    if (q.CheckUUID.empty()) {
      if (q.CheckID <= 0)
        return std::unexpected(errors::New(errors::ErrNotFound, "missing check_uuid or invalid check_id"));
      // One item is enough, since just the first UUID is used. The search gets start and end as
      // the request gave them, because the defaults are set further down.
      tolvarkit::FindTagsOptions options;
      options.Start = unixSeconds(q.Start);
      options.End = unixSeconds(q.End);
      options.Limit = 1;
      auto found = lumbra_->FindTags(ctx, *accountID, fmt::format("and(__check_id:{})", q.CheckID), options);
      if (!found) {
        const logger::Data data{{"procedure", "getData"}, {"request", q.ToJSON()}, {"format", format.ToJSON()}};
        log_->Write(ctx, logger::LvlError, found.error(), &data, "unable to lookup check information by check id");
        return std::unexpected(
            errors::Wrap(found.error(), errors::ErrDatabase, "unable to lookup check information by check id"));
      }
      if (found->Items.empty()) return std::unexpected(errors::New(errors::ErrNotFound, "check_id not found"));
      q.CheckUUID = found->Items.front().UUID;
    }
    // Runs for a UUID found by id as well as for one the caller gave. The returned id replaces
    // q.CheckID, from which the result's identifier is built.
    auto checkID = verifyCheckAccount(ctx, q.CheckUUID, *accountID);
    if (!checkID) return std::unexpected(checkID.error());
    q.CheckID = *checkID;

    // One clock reading serves both defaults, so a request with neither time spans exactly 30
    // days: at 1700000000.9 it runs from 1697408000 to 1700000000.
    const auto t = now();
    if (q.Start == 0) q.Start = std::chrono::floor<std::chrono::seconds>(t - std::chrono::days(30)).time_since_epoch().count();
    if (q.End == 0) q.End = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();

    // The type is matched exactly and after the ownership test, so a bad type on another account's
    // check answers "check uuid not found" rather than naming the type.
    if (q.Type == "numeric") return getNumericData(ctx, q, format);
    if (q.Type == "histogram") return getHistogramData(ctx, q);
    if (q.Type == "text") return getTextData(ctx, q);
    return std::unexpected(errors::New(
        errors::ErrInvalidValue, "invalid data request type: " + q.Type + ", must be text, numeric, or histogram"));
  }();
  const logger::Data data{{"procedure", "getData"}, {"request", q.ToJSON()}, {"format", format.ToJSON()}};
  log_->Write(ctx, logger::LvlDebug, result ? logger::ErrorArg() : logger::ErrorArg(result.error()), &data,
              "request processed");
  return result;
}

namespace {

// The answer of one reader: a failure logged and passed on, no value "data not found", else one
// point per value.
template <class V, class Make>
errors::Result<Result> pointsOf(logger::Logger& log, const request::Context& ctx, const Query& q,
                                errors::Result<std::vector<V>> values, std::string_view procedure,
                                std::string_view message, Make make) {
  // Logged here at error level under the reader's own name; getData logs the same failure again at
  // debug level.
  if (!values) {
    const logger::Data data{{"procedure", std::string(procedure)}, {"query", q.ToJSON()}};
    log.Write(ctx, logger::LvlError, values.error(), &data, std::string(message));
    return std::unexpected(values.error());
  }
  // An empty vector is a successful read but an error to the caller, so a Result returned from
  // here holds at least one point.
  if (values->empty()) return std::unexpected(errors::New(errors::ErrNotFound, "data not found"));
  Result out{cidOf(q), {}};
  out.Data.reserve(values->size());
  for (const auto& v : *values) out.Data.push_back(make(v));
  return out;
}

}  // namespace

// A rollup value without data still yields a point, with its time and format set and Data left as
// constructed.
errors::Result<Result> Service::getNumericData(const request::Context& ctx, const Query& q,
                                               const NumericFormat& format) {
  auto values = lumbra_->GetRollupAllData(ctx, q.CheckUUID, q.MetricName, std::chrono::seconds(q.Period),
                                          unixSeconds(q.Start), unixSeconds(q.End));
  return pointsOf(*log_, ctx, q, std::move(values), "getNumericData", "unable to complete numeric data search",
                  [&](const lumbra::RollupAllValue& v) {
                    auto p = std::make_shared<NumericValue>();
                    p->Format = format;
                    p->Time = v.Time;
                    if (v.Data) {
                      const auto& d = *v.Data;
                      // Filled by position, so this order must follow the members of NumericData;
                      // swapping two fields of one type would compile and mislabel the numbers.
                      p->Data = NumericData{d.Count,       d.Counter,          d.Counter2,          d.CounterStddev,
                                            d.Counter2Stddev, d.Derivative,    d.Derivative2,       d.DerivativeStddev,
                                            d.Derivative2Stddev, d.Stddev,     d.Value};
                    }
                    return ValuePtr(std::move(p));
                  });
}

// The requested period goes to the gateway, while each point reports the period that came back
// with it.
errors::Result<Result> Service::getHistogramData(const request::Context& ctx, const Query& q) {
  auto values = lumbra_->GetHistogramData(ctx, q.CheckUUID, q.MetricName, std::chrono::seconds(q.Period),
                                          unixSeconds(q.Start), unixSeconds(q.End));
  return pointsOf(*log_, ctx, q, std::move(values), "getHistogramData", "unable to complete histogram data search",
                  [](const lumbra::HistogramValue& v) {
                    auto p = std::make_shared<HistogramValue>();
                    p->Time = v.Time;
                    p->Period = v.Period;
                    p->Data = v.Data;
                    return ValuePtr(std::move(p));
                  });
}

// Text is read without a period, so q.Period has no effect on this answer.
errors::Result<Result> Service::getTextData(const request::Context& ctx, const Query& q) {
  auto values = lumbra_->GetTextData(ctx, q.CheckUUID, q.MetricName, unixSeconds(q.Start), unixSeconds(q.End));
  return pointsOf(*log_, ctx, q, std::move(values), "getTextData", "unable to complete text data search",
                  [](const lumbra::TextValue& v) {
                    auto p = std::make_shared<TextValue>();
                    p->Time = v.Time;
                    p->Value = v.Value;
                    return ValuePtr(std::move(p));
                  });
}

// Answers from the cache when it holds both the owner and the check id; otherwise it reads the
// check's tags from the gateway and stores what it learned.
errors::Result<std::int32_t> Service::verifyCheckAccount(const request::Context& ctx, std::string_view checkUUID,
                                                         std::int32_t accountID) {
  const logger::Data data{{"check_uuid", std::string(checkUUID)}, {"account_id", accountID}};
  auto logParse = [&](std::string_view value, std::string_view message) {
    // The cached text goes into a copy, so data stays free of it for later log entries.
    logger::Data withValue = data;
    withValue["cache_data"] = std::string(value);
    log_->Write(ctx, logger::LvlError, logger::PlainError{"invalid syntax"}, &withValue, std::string(message));
  };
  if (cache_) {
    auto owner = cache_->Get(ctx, cache::KeyCheckAccountID(checkUUID));
    if (!owner) {
      // A miss is normal and goes unlogged; other cache failures are logged, and both fall through
      // to the gateway.
      if (!owner.error().Is(errors::ErrNotFound))
        log_->Write(ctx, logger::LvlError, owner.error(), &data, "unable to get cached check account id");
    } else {
      bool failed = false;
      // Text that does not parse counts as 0 and is compared like another owner: for account 42,
      // "abc" is refused here without asking the gateway.
      const std::int32_t cachedOwner = cachedInt32(owner->Value, failed);
      if (failed) logParse(owner->Value, "unable to parse cached check account id");
      if (cachedOwner != accountID) return std::unexpected(errors::New(errors::ErrNotFound, "check uuid not found"));
      // The owner alone is not enough, because the id must be returned too. Without this entry the
      // tags are read again, although the owner already matched.
      auto id = cache_->Get(ctx, cache::KeyCheckID(checkUUID));
      if (id) {
        const std::int32_t cachedID = cachedInt32(id->Value, failed);
        if (failed) logParse(id->Value, "unable to parse cached check id");
        return cachedID;
      }
      if (!id.error().Is(errors::ErrNotFound))
        log_->Write(ctx, logger::LvlError, id.error(), &data, "unable to get cached check id");
    }
  }

  // Tested after the cache, so a direct call for a check with both entries cached is answered even
  // without a gateway.
  if (!lumbra_) return std::unexpected(errors::New(errors::ErrDatabase, "server not connected to Lumbra"));
  auto tags = lumbra_->GetCheckTags(ctx, checkUUID);
  if (!tags) return std::unexpected(tags.error());
  bool owned = false;
  std::int32_t checkID = 0;
  // One account tag equal to accountID is enough, whatever other account tags say. Of several
  // readable id tags the last wins; an unreadable one leaves the id as it was.
  for (const auto& tag : *tags) {
    const std::string_view text = tag;
    if (text.starts_with(kAccountTag)) {
      // An unreadable tag gives an empty optional, which equals no number and so cannot grant
      // ownership.
      if (tagInt32(text.substr(kAccountTag.size())) == accountID) owned = true;
    } else if (text.starts_with(kCheckIDTag)) {
      if (auto id = tagInt32(text.substr(kCheckIDTag.size()))) checkID = *id;
    }
  }
  if (!owned) return std::unexpected(errors::New(errors::ErrNotFound, "check uuid not found"));

  // Reached once ownership is proven, so refusals found in the tags are not cached. The key names
  // the check and the value its owner: with 42 stored, account 7 is refused from the cache while
  // the entry lasts.
  if (cache_) {
    cache::Item entry;
    entry.Key = cache::KeyCheckAccountID(checkUUID);
    entry.Value = std::to_string(accountID);
    entry.Expiration = kOwnershipExpiration;
    // A failed store costs a later lookup, not this answer, hence a warning and no return.
    if (auto st = cache_->Set(ctx, entry); !st)
      log_->Write(ctx, logger::LvlWarn, st.error(), &data, "unable to cache check account id");
    // 0 means no readable id tag was found. Leaving it out makes the next call read the tags
    // again.
    if (checkID != 0) {
      entry.Key = cache::KeyCheckID(checkUUID);
      entry.Value = std::to_string(checkID);
      if (auto st = cache_->Set(ctx, entry); !st)
        log_->Write(ctx, logger::LvlWarn, st.error(), &data, "unable to cache check id");
    }
  }
  return checkID;
}

}  // namespace dravik::data
