// The four hooks of one forwarded attempt: the request rewrite, the dialer that falls back over
// the nodes, the response rewrite that decodes, counts and encodes again, and the error hook that
// retries on a node not yet chosen.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/keys_lumbra.h"
#include "config/keys_service.h"
#include "config/store.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "request/context_keys.h"
#include "server/proxy/context.h"
#include "server/proxy/codec.h"
#include "server/proxy/headers.h"
#include "server/proxy/inspect.h"
#include "server/proxy/paths.h"
#include "server/proxy/reverse.h"
#include "server/redact.h"
#include "server/server.h"
#include "stats/telemetry.h"
#include "toolkit/duration.h"

namespace dravik::server {

using proxy::accountText;
using proxy::clusterTag;
using proxy::count;
using proxy::isContextFailure;
using proxy::operationOrUnknown;
using proxy::restoreRequestURL;
using proxy::takeNode;

namespace {

// Builds the reverse proxy for one attempt from the current configuration and fills in its four
// hooks. Within ServeHTTP the rewrite hook aims the request at the target node, the dialer
// connects, and the response hook decodes, counts and encodes the answer again. A failure from any
// of these steps reaches the error hook, which answers the caller or starts another attempt
// through ProxyHandler. The hooks share the request context, where target, node list and retry
// count are kept.
constexpr auto defaultConnectTimeout = std::chrono::milliseconds(100);

std::size_t maxResponseSize() {
  auto configured = config::GetInt64(proxy::KeyMaxResponseSize);
  // Zero and negative settings select the default; the test also keeps a negative number from
  // turning into a huge size in the cast.
  return configured > 0 ? static_cast<std::size_t>(configured) : proxy::DefaultMaxResponseSize;
}

}  // namespace

std::unique_ptr<proxy::ReverseProxy> Server::getReverseProxy() {
  auto rp = std::make_unique<proxy::ReverseProxy>();
  auto log = Log();
  auto tel = Tel();

  std::chrono::nanoseconds connectTimeout = config::ProxyConnectTimeout();
  // A zero or negative setting is logged and replaced by 100 ms, so a bad configuration does not
  // stop the proxy from working.
  if (connectTimeout <= std::chrono::nanoseconds::zero()) {
    logger::Data data{{"timeout", toolkit::FormatDuration(connectTimeout)}};
    log->Write(request::Context(), logger::LvlError, {}, &data, "invalid connect timeout in proxy configuration");
    connectTimeout = defaultConnectTimeout;
  }
  rp->TLSHandshakeTimeout = connectTimeout;
  rp->MaxResponseSize = maxResponseSize();
  const std::size_t maxBody = rp->MaxResponseSize;

  rp->Rewrite = [log, tel](proxy::OutgoingRequest& out) {
    const request::Context& ctx = out.Ctx;
    // Host and path are saved first because the log line at the end reports them beside the
    // rewritten ones.
    std::string fromHost = out.HostHeader;
    std::string fromPath = out.Path;
    std::string account = accountText(ctx);

    auto target = request::ContextTarget(ctx);
    std::optional<proxy::URLParts> node;
    if (target) node = proxy::ParseURL(*target);
    // Covers both a missing target and one that does not parse. This hook returns nothing and so
    // cannot end the attempt; it logs, leaves scheme and host as they were, and the dialer looks
    // at the target again.
    if (!node) {
      logger::Data data{{"from_host", fromHost}, {"from_path", fromPath}, {"query", RedactQuery(out.RawQuery)}};
      errors::Error err = target ? errors::New(errors::ErrProxy, fmt::format("invalid node URL {:?}", *target))
                                 : target.error();
      log->Write(ctx, logger::LvlWarn, err, &data, "unable to retrieve target from context");
    } else {
      out.Scheme = node->Scheme;
      out.Host = node->Host;
      // The node's own query goes first: "a=1" on the node and "b=2" from the caller become
      // "a=1&b=2".
      if (!node->RawQuery.empty() && !out.RawQuery.empty())
        out.RawQuery = node->RawQuery + "&" + out.RawQuery;
      else if (!node->RawQuery.empty())
        out.RawQuery = node->RawQuery;
    }

    // Replaces the caller's path by the node's. For account text "42", "/lumbra/find/x" becomes
    // "/find/42/x". Only the outgoing copy changes, so a retry starts again from the caller's
    // path.
    if (auto operation = request::ContextOperation(ctx)) out.Path = proxy::NodePath(*operation, out.Path, account);

    proxy::RemoveCredentials(out.Header);
    // The caller's value is read from the same header that Set then overwrites, so the node sees
    // the checked limit. The time-out below works the same way.
    out.Header.Set(proxy::HeaderAdvisoryLimit, proxy::AdvisoryLimit(out.Header));
    out.Header.Set(proxy::HeaderTolvarTimeout, proxy::TolvarTimeout(out.Header, config::LumbraTimeout()));

    // Counted once per attempt, so a request that is retried raises this counter again.
    count(tel, ctx, {"lumbra_requests", operationOrUnknown(ctx), "", ""});

    logger::Data data{{"from_host", fromHost},      {"to_host", out.Host},
                      {"from_path", fromPath},      {"to_path", out.Path},
                      {"query", RedactQuery(out.RawQuery)}, {"tolvar_cluster_id", clusterTag(ctx)}};
    log->Write(ctx, logger::LvlDebug, {}, &data, "request rewritten");
  };

  rp->Dial = [log, connectTimeout](const request::Context& ctx) -> std::expected<proxy::Socket, proxy::Failure> {
    // The fall-back choices stay local: the request's own node list is the error hook's.
    auto target = request::ContextTarget(ctx);
    std::string node = target ? *target : std::string();
    auto known = request::ContextServers(ctx);
    // A local copy of the nodes not yet chosen for this request; taking from it leaves the list in
    // the context unchanged.
    std::vector<std::string> left = known ? *known : std::vector<std::string>();

    // Tries the target first, then a node from the local list after each failed connection, until
    // one connects, the list is empty or the context ends. With target A and B and C left, at most
    // three nodes are dialed, each with its own connect time-out.
    while (!ctx.Done()) {
      if (!target) log->Write(ctx, logger::LvlWarn, target.error(), nullptr, "unable to retrieve target from context");
      std::optional<proxy::Failure> failed;
      if (auto parts = proxy::ParseURL(node)) {
        auto connected = proxy::DialTCP(ctx, parts->Host, parts->Scheme, connectTimeout);
        if (connected) {
          logger::Data data{{"host", parts->Host}};
          log->Write(ctx, logger::LvlDebug, {}, &data, "request connected");
          return connected;
        }
        failed = connected.error();
      } else {
        // A malformed URL counts as a failed connection without a time-out, so the loop moves on
        // to the next node.
        failed = proxy::Failure{errors::New(errors::ErrProxy, fmt::format("invalid node URL {:?}", node)), false};
      }
      // When the request's own context has failed, another node cannot help, so the failure is
      // returned unwrapped and the error hook can recognise it.
      if (isContextFailure(failed->Err)) return std::unexpected(*failed);
      // No node is left. The last failure is wrapped but keeps its ConnectTimeout flag, by which
      // the error hook tells a time-out from other errors.
      if (left.empty())
        return std::unexpected(proxy::Failure{
            errors::Wrap(failed->Err, errors::ErrProxy, "unable to connect to proxy servers"), failed->ConnectTimeout});
      node = takeNode(left);
      // Setting the target also stops the missing-target warning from being logged again on the
      // next round.
      target = node;
    }
    // Reached only when the context is done, so the context's own error is the one reported.
    return std::unexpected(proxy::Failure{*errors::Context(ctx), false});
  };

  rp->ModifyResponse = [log, tel, maxBody](proxy::NodeResponse& answer,
                                           const proxy::OutgoingRequest& out) -> errors::Status {
    const request::Context& ctx = out.Ctx;
    auto target = request::ContextTarget(ctx);
    if (!target) log->Write(ctx, logger::LvlWarn, target.error(), nullptr, "unable to retrieve target from context");
    std::string host;
    if (target)
      if (auto parts = proxy::ParseURL(*target)) host = parts->Host;

    auto encoding = proxy::EncodingOf(answer.Header.Get("Content-Encoding"));
    // Noted before decoding. An answer without a body must not be encoded again below, as
    // compressing nothing still yields some bytes.
    bool hadBody = !answer.Body.empty();
    auto decoded = proxy::Decode(encoding, answer.Body, maxBody);
    // Only an answer over the size limit fails the attempt here. The other two problems are
    // logged, and the steps below go on with whatever body the decoder returned.
    switch (decoded.outcome) {
      case proxy::Decoded::Outcome::Complete:
        break;
      case proxy::Decoded::Outcome::NotOpened:
        log->Write(ctx, logger::LvlWarn, logger::PlainError{decoded.error}, nullptr, "unable to decompress Lumbra response");
        break;
      case proxy::Decoded::Outcome::Broken:
        log->Write(ctx, logger::LvlError, logger::PlainError{decoded.error}, nullptr, "unable to read Lumbra response");
        break;
      case proxy::Decoded::Outcome::TooLarge:
        return std::unexpected(
            errors::New(errors::ErrProxy, fmt::format("Lumbra response larger than {} bytes", maxBody)));
    }

    logger::Data received{{"host", host}, {"status", answer.Status}};
    log->Write(ctx, logger::LvlDebug, {}, &received, "response received");

    // Counting comes before the status test, so error answers raise their counters too. The path
    // and query are the rewritten ones.
    for (const auto& c : proxy::InspectAnswer(answer.Header, out.Path, out.RawQuery, decoded.body, operationOrUnknown(ctx)))
      count(tel, ctx, c);

    // The body goes back into the node's encoding so that it still matches the "Content-Encoding"
    // field.
    if (encoding != proxy::BodyEncoding::Identity && hadBody) {
      auto encoded = proxy::Encode(encoding, decoded.body);
      if (encoded.failure) log->Write(ctx, logger::LvlWarn, logger::PlainError{encoded.error}, nullptr, *encoded.failure);
      answer.Body = std::move(encoded.body);
      // Compressing again may change the size, so the length is set anew. For HEAD the node's
      // value stays, since it describes a body that is not sent.
      if (out.Method != "HEAD") answer.Header.Set("Content-Length", std::to_string(answer.Body.size()));
    } else {
      answer.Body = decoded.body;
    }

    // Every status other than 200 becomes a failure with the decoded body as its message, and the
    // error hook decides what follows. A 520 is turned into 400, which is below 500 and so is
    // answered without a retry; a 503 keeps its status and may be retried.
    if (answer.Status != 200) {
      errors::Error err = errors::New(errors::ErrProxy, decoded.body);
      err.Status = answer.Status == 520 ? 400 : answer.Status;
      return std::unexpected(err);
    }
    return {};
  };

  rp->ErrorHandler = [this, log, tel](ResponseWriter& w, Request& r, const proxy::OutgoingRequest& out,
                                      const proxy::Failure& failure) {
    const request::Context& ctx = r.Ctx;
    // Time-outs and ended contexts are counted and answered at once, whatever nodes are left.
    if (failure.ConnectTimeout || isContextFailure(failure.Err) || ctx.Done()) {
      count(tel, ctx, {"lumbra_timeouts", operationOrUnknown(ctx), "", "api"});
      return RespondError(failure.Err, w, r);
    }
    // A status below 500 is passed to the caller directly; only failures from 500 up go on to the
    // retry steps.
    if (failure.Err.Status < 500) return RespondError(failure.Err, w, r);

    logger::Data data{{"host", out.Host}, {"path", out.Path}, {"qs", RedactQuery(out.RawQuery)}};
    auto retries = request::ContextRetries(ctx);
    std::int64_t done = retries ? *retries : 0;
    // The count is 0 on the first attempt. Failures at 0 and 1 may retry and a failure at 2 may
    // not, so a request gets at most three attempts.
    if (done > 1) {
      log->Write(ctx, logger::LvlWarn, failure.Err, &data, "too many retries for proxy request");
      return RespondError(failure.Err, w, r);
    }
    // ProxyHandler stored this list after choosing its target. With nothing left, the caller gets
    // the node's failure instead of a "no servers available" error.
    auto left = request::ContextServers(ctx);
    if (!left || left->empty()) return RespondError(failure.Err, w, r);

    log->Write(ctx, logger::LvlWarn, failure.Err, &data, "retrying request");
    // The retry works on a copy, with the URL restored and the raised count in its context.
    Request again = r;
    if (auto url = request::ContextRequestURL(ctx)) restoreRequestURL(again, *url);
    again.Ctx = ctx.WithValue(request::CtxKeyRetries, done + 1);
    // Runs the whole handler again, path checks included, with a new reverse proxy and the same
    // writer. That nested call writes the answer, so nothing may be written here after it.
    ProxyHandler(w, again);
  };

  return rp;
}

}  // namespace dravik::server
