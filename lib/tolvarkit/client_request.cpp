// Request execution: passes over the chosen node and the other active nodes, and one attempt.
#include <thread>

#include "tolvarkit/client.h"
#include "tolvarkit/codec.h"
#include "toolkit/duration.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;

// Decides whether tracing or dumping applies to a request path. An empty setting switches it off,
// "*" matches every path, and other text matches as a prefix: "/find" covers "/find/7/tags" but
// not "/meta/check".
bool switchOn(const std::string& value, std::string_view path) {
  return !value.empty() && (value == "*" || path.starts_with(value));
}

// Accepts the characters HTTP allows in a method name. Empty text fails, as does text with a
// space, so do_ can refuse a bad method before it puts one into a request.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The caller's own id wins when a context key is configured and the context holds a value for it;
// otherwise the clock's nanoseconds since the epoch serve. DoRequestContext asks once per call, so
// its attempts share one id in the log.
std::string TolvarClient::traceIDOf(const Context& ctx) const {
  if (ctxKeyTraceID_) {
    if (const std::string* id = ctx.Value(*ctxKeyTraceID_)) return *id;
  }
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

RequestResult TolvarClient::DoRequest(const NodePtr& node, std::string_view method, std::string_view path,
                                      std::optional<std::string_view> body, const Headers* headers) {
  return DoRequestContext(Context(), node, method, path, body, headers);
}

// Tries the given node first and then the others, in up to retries + 1 passes. Within a pass a
// node is used at most once, and connRetries limits the extra attempts: with retries 1,
// connRetries 2 and four nodes, a pass makes at most three attempts and the call at most six. The
// result is that of the last attempt made.
RequestResult TolvarClient::DoRequestContext(const Context& ctx, const NodePtr& node, std::string_view method,
                                             std::string_view path, std::optional<std::string_view> body,
                                             const Headers* headers) {
  RequestResult result;
  if (!node) {
    result.Err = Error("unable to get active node");
    return result;
  }
  std::int64_t retries;
  std::int64_t connRetries;
  {
    // The settings are copied and the lock released before the loop, because do_ takes mu_ itself,
    // exclusively when the topology changes.
    std::shared_lock lock(mu_);
    retries = std::max<std::int64_t>(0, retries_);
    connRetries = connRetries_;
  }
  auto ref = ParseURL(path);
  if (!ref) {
    result.Err = ref.error();
    return result;
  }
  const std::string bodyText = body ? std::string(*body) : std::string();

  Nodes list{node};
  const std::string first = node->Key();
  for (const auto& n : ListActiveNodes()) {
    // The chosen node already stands at the front; adding it again would let one pass try it
    // twice.
    if (n->Key() != first) list.push_back(n);
  }
  const std::string traceID = traceIDOf(ctx);

  for (std::int64_t pass = 0; pass <= retries; ++pass) {
    Nodes untried = list;
    std::size_t left = untried.size();
    std::int64_t connLeft = connRetries;
    std::int64_t connUsed = 0;
    for (bool firstAttempt = true; left > 0; firstAttempt = false) {
      const std::size_t pick = firstAttempt ? 0 : static_cast<std::size_t>(static_cast<std::uint64_t>(now()) % left);
      NodePtr target = untried[pick];
      // Takes the picked node out by moving the last untried one into its slot. From A, B, C the
      // first pick is A, which leaves C, B and left at 2.
      untried[pick] = untried[left - 1];
      --left;

      const std::string url = ResolveReference(target->GetURL(), *ref).String();
      LogDebugf("tolvarkit {} request [traceID: {}, retry: {}, connRetry: {}]: {} {} {}",
                firstAttempt ? "attempting" : "retrying", traceID, pass, connUsed, method, url, bodyText);
      const auto started = std::chrono::steady_clock::now();
      Attempt a = do_(ctx, target, method, url, headers,
                      body ? std::optional<std::string_view>(bodyText) : std::nullopt, traceID);
      LogDebugf("tolvarkit request complete [traceID: {}, retry: {}, connRetry: {}]: {} {} latency: {}", traceID, pass,
                connUsed, method, url, dravik::toolkit::FormatDuration(std::chrono::steady_clock::now() - started));
      result.Body = std::move(a.Body);
      result.Header = std::move(a.Header);
      result.Status = a.Status;
      result.HasAnswer = a.answered;
      result.Err = std::move(a.Err);
      if (!result.Err) return result;

      LogWarnf("tolvarkit request error [retry: {}, connRetry: {}]: {} {} traceID: {} {}", pass, connUsed, method, url,
               traceID, result.Err->Text());
      // Once the context has ended, its own error replaces the attempt's, so the caller learns of
      // the cancellation and no other node is tried.
      if (ctx.Done()) {
        result.Err = ContextEnded(ctx);
        return result;
      }
      const std::string& text = result.Err->Text();
      // These failures end the request with no further node or pass. Since do_ copies the answer's
      // body into the error text, a status 500 whose body holds "User facing error" stops here
      // too.
      if ((result.Status >= 400 && result.Status <= 499) || text.find("cannot parse") != std::string::npos ||
          text.find("User facing error") != std::string::npos) {
        return result;
      }
      // Tested before the decrement, so connRetries 0 still gives each pass its one attempt, at
      // the chosen node.
      if (connLeft == 0) break;
      --connLeft;
      ++connUsed;
    }
    // A short pause between passes; it is not cut short by the context, whose end the next
    // attempt reports.
    if (pass < retries) std::this_thread::sleep_for(std::chrono::milliseconds(pass ^ 200));
  }
  return result;
}

// Makes a single attempt and leaves retrying to DoRequestContext. answered is set only once a
// response arrives, which tells a server's own status 500 from the one filled in for a failed
// transport.
TolvarClient::Attempt TolvarClient::do_(const Context& ctx, const NodePtr& node, std::string_view method,
                                        std::string_view url, const Headers* headers,
                                        std::optional<std::string_view> body, std::string_view traceID) {
  Attempt a;
  auto ref = ParseURL(url);
  if (!ref) {
    a.Err = Error::Wrap("failed to create request", ref.error());
    return a;
  }
  if (!isToken(method)) {
    a.Err = Error(fmt::format("failed to create request: net/http: invalid method \"{}\"", method));
    return a;
  }
  const URL full = ResolveReference(node->GetURL(), *ref);
  HTTPRequest req;
  req.Method = std::string(method);
  req.URL = full.String();
  if (body) req.Body = std::string(*body);
  req.Close = true;
  req.Ctx = ctx;

  bool trace;
  bool dump;
  std::chrono::nanoseconds timeout;
  RequestFunc hook;
  std::shared_ptr<httpClient> client;
  {
    // Copies under the lock let the hook and the network call run without mu_. The shared pointer
    // keeps the HTTP client alive even if c_ is replaced meanwhile.
    std::shared_lock lock(mu_);
    trace = switchOn(traceRequests_, full.Path);
    dump = switchOn(dumpRequests_, full.Path);
    timeout = timeout_;
    hook = request_;
    client = c_;
  }
  if (headers) {
    for (const auto& [name, values] : *headers) {
      for (const auto& v : values) AddHeader(req.Header, name, v);
    }
  }
  if (timeout > 0ns) {
    // Announces one second less than the timeout when it exceeds a second: 15s is sent as 14s,
    // while 1s and 500ms go out unchanged.
    SetHeader(req.Header, "X-Tolvar-Timeout", dravik::toolkit::FormatDuration(timeout > 1s ? timeout - 1s : timeout));
  }
  if (hook) {
    // Called after the headers are filled in, so the hook sees them; an error from it ends the
    // attempt before anything is sent.
    if (auto err = hook(req)) {
      a.Err = Error::Wrap("unable to process request", *err);
      return a;
    }
  }
  const std::string id(traceID);
  if (trace) {
    req.Trace = [this, id](const std::string& event) { LogDebugf("tolvarkit TRACE-{}: {}\n", id, event); };
  }
  if (dump) {
    req.Dump = [this](const std::string& wire) { LogDebugf("tolvarkit request dump: {}", wire); };
  }

  auto resp = client->Do(req);
  if (!resp) {
    // No response means no status. 500 lies outside the 400 to 499 range, so DoRequestContext may
    // go on to another node.
    a.Status = 500;
    a.Err = Error::Wrap("failed to perform request", resp.error());
    return a;
  }
  a.Status = resp->Status;
  a.answered = true;
  if (resp->BodyError) {
    a.Body = std::move(resp->Body);
    a.Header = std::move(resp->Header);
    a.Err = Error::Wrap("unable to read response body", *resp->BodyError);
    return a;
  }
  a.Body = std::move(resp->Body);
  a.Header = std::move(resp->Header);

  // Handled before the status check, so an error answer can announce a new topology as well.
  if (const std::string topo = HeaderValue(a.Header, "X-Topo-0"); !topo.empty()) {
    bool changed;
    {
      std::shared_lock lock(mu_);
      // The usual case, an unchanged hash, needs only the shared lock; the exclusive one is taken
      // when the client's or the node's hash differs.
      changed = topo != currentTopology_ || topo != node->GetCurrentTopology();
    }
    if (changed) {
      std::unique_lock lock(mu_);
      currentTopology_ = topo;
      node->setCurrentTopology(topo);
      // The compiled ring must match currentTopology_. Clearing it makes the next
      // GetTopologyInfoContext fetch the ring again.
      currentTopologyCompiled_.reset();
    }
  }
  if (trace) {
    const std::string shown = a.Status == 200 ? a.Body.substr(0, 64) + "..." : a.Body;
    LogDebugf("tolvarkit TRACE-{}: complete {} - {}\n", id, resp->StatusLine, shown);
  }
  // Only 200 counts as success; 201 or 204 becomes an error too. Body and headers stay in the
  // attempt beside the error.
  if (a.Status != 200) {
    a.Err = Error(fmt::format("error returned from Lumbra ({}): [{}] {}", full.Host, a.Status, a.Body));
  }
  return a;
}

}  // namespace tolvarkit
