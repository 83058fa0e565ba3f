// ZELK queries through the result cache.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "lumbra/client.h"
#include "lumbra/detail/last_key.h"
#include "lumbra/detail/operation.h"
#include "lumbra/detail/result_cache.h"
#include "lumbra/detail/telemetry.h"
#include "tolvarkit/zelk.h"

namespace dravik::lumbra {

namespace {

// The texts are matched to the members of CacheTexts by position, so their order must follow that
// type.
const CacheTexts kZELKTexts{
    "unable to delete cached query",          "unable to encode ZELK query cache running data",
    "unable to cache running ZELK query data", "unable to encode ZELK query cache data",
    "unable to cache ZELK query result",       "unable to delete cached running query entry",
};

// The database's user-facing refusal: the "message" of its "user_error", as raw JSON text.
errors::Error userFacing(const tolvarkit::Error& err, const stats::Telemetry* tel, const request::Context& ctx) {
  const std::string& text = err.Text();
  const auto brace = text.find('{');
  // Parsing starts at the first brace and runs to the end of the text. Without a brace the whole
  // text is tried, so a plain sentence ends up as a parse error below.
  auto doc = json::ReadAll(brace == std::string::npos ? std::string_view(text) : std::string_view(text).substr(brace));
  std::optional<std::string> bad;
  std::string raw;
  if (!doc) {
    bad = doc.error().message;
  } else if (!doc->is_object()) {
    bad = "the error message is not a JSON object";
  } else if (auto user = doc->find("user_error"); user != doc->end() && !user->is_null()) {
    if (!user->is_object()) {
      bad = "\"user_error\" is not an object";
    } else if (auto message = user->find("message"); message != user->end()) {
      // Written back as JSON, so a text keeps its quotes and a message of another type is still
      // shown. If the member is missing, raw stays empty and the error has no detail.
      raw = json::Write(*message);
    }
  }
  if (bad)
    return errors::WrapForeign(errors::Foreign{*bad, {}}, errors::ErrDatabase,
                               "unable to parse ZELK error message JSON :" + *bad);
  if (speaksOfTimeout(raw)) countLumbra(tel, ctx, "lumbra_timeouts", "zelk", "", "lumbra");
  return errors::New(errors::ErrInvalidValue, "ZELK user facing error: " + raw);
}

// The order decides: an ended context first, then the library's typed ZELK error, then the wording
// of the text, and last the general database error.
errors::Error classifyZELK(const tolvarkit::Error& err, const stats::Telemetry* tel, const request::Context& ctx,
                           const std::string& statement) {
  auto general = [&] { return wrapLibrary(err, errors::ErrDatabase, "unable to get ZELK query results"); };
  if (err.Context() != tolvarkit::ContextEnd::None) {
    // Counted with "api" because the caller's side ended the wait; timeouts the database speaks of
    // are counted with "lumbra".
    countLumbra(tel, ctx, "lumbra_timeouts", "zelk", "", "api");
    // The library may report an ended context while ctx itself yields no error; the general error
    // covers that case.
    if (auto ended = errors::Context(ctx)) return *ended;
    return general();
  }
  if (const auto* zelk = err.ZELK()) {
    const std::string message = zelk->Message();
    if (speaksOfTimeout(message)) countLumbra(tel, ctx, "lumbra_timeouts", "zelk", "", "lumbra");
    return wrapLibrary(err, errors::ErrInvalidValue, message);
  }
  const std::string& text = err.Text();
  if (text.find("400 (User facing error)") != std::string::npos) return userFacing(err, tel, ctx);
  if (text.find("error returned from Lumbra: [520]") != std::string::npos)
    return wrapLibrary(err, errors::ErrInvalidValue, "invalid ZELK query: " + statement);
  return general();
}

}  // namespace

// The last key is kept per thread, so no lock is needed. The parts given here must be the same
// values the key is built from: one missing from the chain could not tell two different queries
// apart.
std::string ZELKResultKey(const ZELKQuery& q) {
  thread_local detail::LastKey last;
  return last.Part(q.AccountID).Part(q.Start).Part(q.End).Part(q.Period).Part(q.Format).Part(q.Query).Key([&q] {
    return cache::KeyLumbraZELKQuery(static_cast<std::int32_t>(q.AccountID), q.Start, q.End, q.Period, q.Format,
                                     q.Query);
  });
}

// A finished outcome in the cache is returned at once. Otherwise the query is marked as running,
// sent to the database, and its outcome handed to a writer for the cache before the answer is
// returned. Without a cache only the database part runs.
ZELKAnswer Client::GetZELKQuery(const request::Context& ctx, const ZELKQuery* query) {
  if (!query) return {nullptr, false, errors::New(errors::ErrInvalidValue, "invalid nil ZELK query")};
  const Fields f = fields();

  CacheSite site{f.cache, f.log,
                 [query] { return logger::Data{{"procedure", "GetZELKQuery"}, {"query", query->ToJSON()}}; },
                 &kZELKTexts, {}, {}};
  if (f.cache) {
    site.key = ZELKResultKey(*query);
    // A stored failure ends the lookup just like a stored response, and both are returned as
    // cached.
    if (auto done = lookupFinished(ctx, site, zelkDecoded_)) return {done->Response, true, done->Error};
  }
  site.settings = CacheSettings::Read();
  if (f.cache) markRunning(ctx, site);

  auto [spanCtx, finish] = startLumbraSpan(ctx, f.tel, "zelk", query->Query);
  // Ends the span on every way out of the function, from here on.
  struct finisher {
    Finisher f;
    ~finisher() { f(); }
  } finished{finish};

  tolvarkit::ZELKQuery lib = query->Library();
  // The clock starts before the client is obtained, so the run time includes that step, and also
  // the conversion or classification of the result.
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const DF4Response> response;
  std::optional<errors::Error> failure;
  if (auto c = client(spanCtx); !c) {
    failure = errors::Wrap(c.error(), errors::ErrDatabase, "unable to create Lumbra client");
  } else if (auto got = (*c)->GetZELKQueryContext(spanCtx, &lib); !got) {
    failure = classifyZELK(got.error(), f.tel.get(), ctx, query->Query);
  } else {
    response = std::make_shared<const DF4Response>(DF4FromLibrary(std::move(*got)));
  }
  const auto runTime = std::chrono::steady_clock::now() - started;

  // Comes before the return on failure, so that failures are handed to the writer too.
  if (f.cache && site.settings.Writing()) {
    const bool cancelled = ctx.Err() == request::ContextErr::Canceled;
    // The site is moved away and must not be used afterwards. The callback holds its own copy of
    // the failure, which is needed because the original is moved into the answer below; the
    // response is shared, not copied.
    startWriter(spanCtx, std::move(site), writers_, runTime, cancelled,
                [response, failure] { return ZELKCacheResult{response, failure, false}.Encode(); });
  }
  if (failure) return {nullptr, false, std::move(failure)};
  // Reached only by queries that ran and succeeded: cached answers and failures have returned
  // before. A response may still carry a warning or an error in its head; these are counted, and
  // the response is returned all the same.
  countLumbra(f.tel.get(), ctx, "lumbra_requests", "zelk");
  if (!response->Head.Warning.empty()) countLumbra(f.tel.get(), ctx, "zelk_warning", "zelk", "operations");
  if (!response->Head.Error.empty()) countLumbra(f.tel.get(), ctx, "zelk_error", "zelk", "operations");
  return {response, false, std::nullopt};
}

}  // namespace dravik::lumbra
