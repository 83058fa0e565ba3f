// The six PromQL-style queries through the result cache. They differ in their records, keys, span
// texts and validation; the run, its classification and the cache steps are one.
#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "lumbra/client.h"
#include "lumbra/detail/last_key.h"
#include "lumbra/detail/operation.h"
#include "lumbra/detail/result_cache.h"
#include "lumbra/detail/telemetry.h"

namespace dravik::lumbra {

namespace {

// What tells one operation from another.
struct promQLOperation {
  std::string procedure;  // "GetPromQLInstantQuery"
  std::string word;       // "instant", "label values", ...
  std::string span;       // "promql_instant"
  // The text shown on the span: the query itself for instant and range, otherwise a composed form
  // such as "series(...)".
  std::string statement;
  std::string key;
  std::function<logger::Data()> data;  // the log fields, built only when a warning needs them
  bool rebuild = false;  // instant and range answers get their data rebuilt
  // Runs only on a miss, within the operation's call: it may read the caller's record.
  std::function<tolvarkit::PromQLResult(TolvarClient&, const request::Context&)> call;
};

// The texts fill CacheTexts by position, so their order must follow its fields; the strings alone
// would not reveal a swap to the compiler.
CacheTexts textsFor(const std::string& w) {
  return {"unable to delete cached PromQL " + w + " query",
          "unable to encode PromQL " + w + " query cache running data",
          "unable to cache running PromQL " + w + " query data",
          "unable to encode PromQL " + w + " query cache data",
          "unable to cache PromQL " + w + " query result",
          "unable to delete cached running PromQL " + w + " query entry"};
}

// The map is static because CacheSite keeps a pointer to the entry, and the site is handed on to
// the writer. A word missing from the list below makes at() throw, so a new operation needs its
// word added there.
const CacheTexts& texts(const std::string& word) {
  static const std::map<std::string, CacheTexts> all = [] {
    std::map<std::string, CacheTexts> m;
    for (const char* w : {"instant", "range", "series", "label", "label values", "metadata"}) m.emplace(w, textsFor(w));
    return m;
  }();
  return all.at(word);
}

// Instant and range answers: an object's text "resultType" (or, only without it, "resulttype")
// with its "result" become the data; every other shape stays as it came.
std::shared_ptr<const json::Value> rebuilt(std::shared_ptr<const json::Value> data) {
  if (!data || !data->is_object()) return data;
  auto type = data->find("resultType");
  // The lower-case spelling is tried only when "resultType" is absent. If "resultType" is present
  // but not a text, the data stays as it came.
  if (type == data->end()) type = data->find("resulttype");
  if (type == data->end() || !type->is_string()) return data;
  auto result = data->find("result");
  if (result == data->end()) return data;
  // The result is copied because the source is shared and const. Only the two members survive:
  // {"resultType":"vector","result":[],"stats":{}} becomes {"resultType":"vector","result":[]}.
  PromQLQueryData rebuiltData{type->get<std::string>(), std::make_shared<const json::Value>(*result)};
  return std::make_shared<const json::Value>(rebuiltData.ToJSON());
}

PromQLResponse convert(const tolvarkit::PromQLResponse& in, bool rebuild) {
  PromQLResponse out{in.Status, in.Data, in.ErrorType, in.Error, in.Warnings};
  if (rebuild) out.Data = rebuilt(std::move(out.Data));
  return out;
}

PromQLError contextError() { return {"error", "", "context", "context timeout exceeded", {}}; }

// Sorts a failure in a fixed order: the end of the context first, then an error the database
// itself reported, then everything else as type "database". The type matters to callers, since it
// decides the status of the answer.
PromQLError classify(const tolvarkit::Error& err, const promQLOperation& op, const stats::Telemetry* tel,
                     const request::Context& ctx) {
  // The tag "api" marks time-outs on the gateway's side, while "lumbra" below marks those the
  // database speaks of. Testing the context first keeps one failure from being counted under both.
  if (err.Context() != tolvarkit::ContextEnd::None) {
    countLumbra(tel, ctx, "lumbra_timeouts", op.span, "", "api");
    return contextError();
  }
  if (const auto* lib = err.PromQL()) {
    // Only the counter depends on the message; the database's error is passed on with its own
    // status, type and text either way.
    if (speaksOfTimeout(lib->Err)) countLumbra(tel, ctx, "lumbra_timeouts", op.span, "", "lumbra");
    return {lib->Status, lib->Data ? json::Write(*lib->Data) : std::string(), lib->ErrorType, lib->Err, lib->Warnings};
  }
  // Label values share the wording of the label query, so both say "unable to get PromQL label
  // query results".
  const std::string word = op.word == "label values" ? "label" : op.word;
  auto wrapped = wrapLibrary(err, errors::ErrDatabase, "unable to get PromQL " + word + " query results");
  return {"error", "", "database", wrapped.Text(), {}};
}

// Each selector brings its own leading comma and the closing bracket comes last, so {"up", "node"}
// gives ",up,node)". After "series(7,1,2" this makes "series(7,1,2,up,node)", and with no
// selectors just the bracket is added.
std::string selectors(const std::vector<std::string>& match) {
  std::string out;
  for (const auto& m : match) out += "," + m;
  return out + ")";
}

}  // namespace

// The shared run of the six operations, after their validation.
static PromQLAnswer runPromQL(Client& g, const std::shared_ptr<Writers>& writers,
                              DecodedEntries<PromQLCacheResult>& decoded, const request::Context& ctx,
                              promQLOperation op) {
  const Client::Fields f = g.fields();
  // The log function is moved out of op here, so op.data must not be used below. The key is
  // copied, and the settings stay at their defaults until a miss makes them necessary.
  CacheSite site{f.cache, f.log, std::move(op.data), &texts(op.word), {}, op.key};
  if (f.cache) {
    // A stored failure is answered from the cache just like a stored response, marked as cached,
    // and no span is opened or request counted for either.
    if (auto done = lookupFinished(ctx, site, decoded)) {
      if (done->Error) return {nullptr, true, PromQLFailure(*done->Error)};
      return {done->Response, true, std::nullopt};
    }
  }
  // Read once after the lookup and before markRunning, so the running mark and the final write
  // work from the same settings.
  site.settings = CacheSettings::Read();
  if (f.cache) markRunning(ctx, site);

  auto [spanCtx, finish] = startLumbraSpan(ctx, f.tel, op.span, op.statement);
  // Ends the span from its destructor, so each way out below, an exception included, closes it.
  // The measured latency therefore also covers classifying the failure and starting the writer.
  struct finisher {
    Finisher f;
    ~finisher() { f(); }
  } finished{finish};

  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const PromQLResponse> response;
  std::optional<PromQLError> failure;
  // Having no client is treated as a failed run, not an early return: it goes through the cache
  // step below like any other failure, so the running mark is not simply left behind.
  if (auto c = g.client(spanCtx); !c) {
    failure = PromQLError{"error", "", "database", "unable to create Lumbra client", {}};
  } else {
    tolvarkit::PromQLResult got = op.call(**c, spanCtx);
    // The response and the error are taken independently, as a failed query may bring both, and
    // then both are stored and returned.
    if (got.Response) response = std::make_shared<const PromQLResponse>(convert(*got.Response, op.rebuild));
    if (got.Err) failure = classify(*got.Err, op, f.tel.get(), ctx);
  }
  // Covers getting the client, the call and the conversion, but not the cache lookup before it.
  const auto runTime = std::chrono::steady_clock::now() - started;

  if (f.cache && site.settings.Writing()) {
    // True only for a cancelled context; a passed deadline gives false and is told to the writer
    // as an ordinary run.
    const bool cancelled = ctx.Err() == request::ContextErr::Canceled;
    // The site is given away here and must not be touched afterwards. The lambda holds its own
    // copies of the outcome, so it does not depend on this frame, and the false it encodes marks
    // the entry as finished.
    startWriter(spanCtx, std::move(site), writers, runTime, cancelled,
                [response, failure] { return PromQLCacheResult{response, failure, false}.Encode(); });
  }
  // Returning before the counters means that lumbra_requests counts only runs without a failure.
  if (failure) return {response, false, PromQLFailure(*failure)};
  if (response) {
    countLumbra(f.tel.get(), ctx, "lumbra_requests", op.span);
    // Counts responses, not warnings: an answer with three warnings adds one here, besides the one
    // for the request.
    if (!response->Warnings.empty()) countLumbra(f.tel.get(), ctx, "promql_warning", op.span, "operations");
    if (!response->Error.empty()) countLumbra(f.tel.get(), ctx, "promql_error", op.span, "operations");
  }
  return {response, false, std::nullopt};
}

namespace {

// Gives the shared error record instead of a PromQLError. The callers return it before runPromQL,
// so a rejected query touches neither cache, span nor counters.
PromQLAnswer invalid(std::string message) {
  return {nullptr, false, PromQLFailure(errors::New(errors::ErrInvalidValue, std::move(message)))};
}

// The log fields of a query record that outlives the call's cache steps (they keep their own copy
// before it ends).
template <class Record>
std::function<logger::Data()> dataOf(const char* procedure, const Record* q) {
  // Holds the pointer, not a copy, so the caller's record must still exist whenever this runs; in
  // return the JSON is not built unless it is asked for.
  return [procedure, q] { return logger::Data{{"procedure", procedure}, {"query", q->ToJSON()}}; };
}

}  // namespace

std::string PromQLInstantResultKey(const PromQLInstantQuery& q) {
  // One per thread, so that concurrent queries need no lock around it.
  thread_local detail::LastKey last;
  // The parts and the arguments of the key function must stay the same four fields. A field used
  // in the key but not given as a part could no longer tell two queries apart here.
  return last.Part(q.AccountID).Part(q.Time).Part(q.Timeout).Part(q.Query).Key(
      [&q] { return cache::KeyLumbraPromQLInstantQuery(q.AccountID, q.Time, q.Timeout, q.Query); });
}

PromQLAnswer Client::GetPromQLInstantQuery(const request::Context& ctx, const PromQLInstantQuery* q) {
  if (!q) return invalid("invalid PromQL instant query: null");
  return runPromQL(*this, writers_, promQLDecoded_, ctx,
                   {"GetPromQLInstantQuery", "instant", "promql_instant", q->Query,
                    PromQLInstantResultKey(*q),
                    dataOf("GetPromQLInstantQuery", q), true,
                    [q](TolvarClient& c, const request::Context& cx) {
                      // Built on the stack inside the call, so a cache hit never pays for it and
                      // the pointer is valid only until the library's call returns.
                      const auto lib = q->Library();
                      return c.PromQLInstantQueryContext(cx, &lib);
                    }});
}

PromQLAnswer Client::GetPromQLRangeQuery(const request::Context& ctx, const PromQLRangeQuery* q) {
  if (!q) return invalid("invalid PromQL range query: null");
  return runPromQL(*this, writers_, promQLDecoded_, ctx,
                   {"GetPromQLRangeQuery", "range", "promql_range", q->Query,
                    cache::KeyLumbraPromQLRangeQuery(q->AccountID, q->Start, q->End, q->Step, q->Timeout, q->Query),
                    dataOf("GetPromQLRangeQuery", q), true,
                    [q](TolvarClient& c, const request::Context& cx) {
                      const auto lib = q->Library();
                      return c.PromQLRangeQueryContext(cx, &lib);
                    }});
}

PromQLAnswer Client::GetPromQLSeriesQuery(const request::Context& ctx, const PromQLSeriesQuery* q) {
  if (!q) return invalid("invalid PromQL series query: null");
  // A series query needs at least one selector, unlike the label queries. Only the list is tested:
  // one holding a single empty text passes.
  if (q->Match.empty()) return invalid("invalid PromQL series query: missing match[]");
  return runPromQL(*this, writers_, promQLDecoded_, ctx,
                   {"GetPromQLSeriesQuery", "series", "promql_series",
                    "series(" + q->AccountID + "," + q->Start + "," + q->End + selectors(q->Match),
                    cache::KeyLumbraPromQLSeriesQuery(q->AccountID, q->Start, q->End, q->Match),
                    dataOf("GetPromQLSeriesQuery", q), false,
                    [q](TolvarClient& c, const request::Context& cx) {
                      const auto lib = q->Library();
                      return c.PromQLSeriesQueryContext(cx, &lib);
                    }});
}

PromQLAnswer Client::GetPromQLLabelQuery(const request::Context& ctx, const PromQLLabelQuery* q) {
  if (!q) return invalid("invalid PromQL label query: null");
  return runPromQL(*this, writers_, promQLDecoded_, ctx,
                   {"GetPromQLLabelQuery", "label", "promql_label",
                    "label(" + q->AccountID + ",," + q->Start + "," + q->End + selectors(q->Match),
                    cache::KeyLumbraPromQLLabelQuery(q->AccountID, "", q->Start, q->End, q->Match),
                    dataOf("GetPromQLLabelQuery", q), false,
                    [q](TolvarClient& c, const request::Context& cx) {
                      const auto lib = q->Library();
                      return c.PromQLLabelQueryContext(cx, &lib);
                    }});
}

PromQLAnswer Client::GetPromQLLabelValuesQuery(const request::Context& ctx, std::string_view label,
                                               const PromQLLabelQuery* q) {
  if (!q) return invalid("invalid PromQL label values query: null");
  // Besides being meaningless, an empty label would build the same key as the plain label query,
  // whose key is made with "" in that place, and so the two would share cache entries.
  if (label.empty()) return invalid("invalid PromQL label values query: missing label name");
  // Written out instead of using dataOf because the label has to be logged too. The label is
  // captured as a view and copied to a string only when the fields are built.
  auto data = [q, label] {
    return logger::Data{{"procedure", "GetPromQLLabelValuesQuery"}, {"query", q->ToJSON()}, {"label", std::string(label)}};
  };
  return runPromQL(*this, writers_, promQLDecoded_, ctx,
                   {"GetPromQLLabelValuesQuery", "label values", "promql_label_values",
                    "label(" + q->AccountID + "," + std::string(label) + "," + q->Start + "," + q->End +
                        selectors(q->Match),
                    cache::KeyLumbraPromQLLabelQuery(q->AccountID, label, q->Start, q->End, q->Match), std::move(data),
                    false,
                    [q, label](TolvarClient& c, const request::Context& cx) {
                      const auto lib = q->Library();
                      return c.PromQLLabelValuesQueryContext(cx, label, &lib);
                    }});
}

PromQLAnswer Client::GetPromQLMetadataQuery(const request::Context& ctx, const PromQLMetadataQuery* q) {
  if (!q) return invalid("invalid PromQL metadata query: null");
  return runPromQL(*this, writers_, promQLDecoded_, ctx,
                   {"GetPromQLMetadataQuery", "metadata", "promql_metadata",
                    "metadata(" + q->AccountID + "," + q->Limit + "," + q->Metric + ")",
                    cache::KeyLumbraPromQLMetadataQuery(q->AccountID, q->Limit, q->Metric),
                    dataOf("GetPromQLMetadataQuery", q), false,
                    [q](TolvarClient& c, const request::Context& cx) {
                      const auto lib = q->Library();
                      return c.PromQLMetadataQueryContext(cx, &lib);
                    }});
}

}  // namespace dravik::lumbra
