// Request-context helpers of the time-series proxy.
#include "server/proxy/context.h"

#include <chrono>

#include "request/accessors.h"
#include "server/proxy/paths.h"
#include "stats/telemetry.h"
#include "toolkit/url_query.h"

namespace dravik::server::proxy {

namespace {

std::uint64_t unixNanos() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string takeNode(std::vector<std::string>& nodes) {
  // An empty list would divide by zero. With 3 nodes and a clock reading of 1000, index 1 is
  // taken.
  auto index = static_cast<std::size_t>(unixNanos() % nodes.size());
  std::string node = std::move(nodes[index]);
  // Removing the entry means a further take from the same list cannot return it again.
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(index));
  return node;
}

std::string accountText(const request::Context& ctx) {
  auto account = request::ContextAccountID(ctx);
  return account ? std::to_string(*account) : std::string();
}

std::string clusterTag(const request::Context& ctx) {
  auto cluster = request::ContextTolvarClusterID(ctx);
  return cluster ? std::to_string(*cluster) : std::string("none");
}

std::string operationOrUnknown(const request::Context& ctx) {
  auto operation = request::ContextOperation(ctx);
  return operation && !operation->empty() ? *operation : std::string("unknown");
}

void count(const std::shared_ptr<stats::Telemetry>& tel, const request::Context& ctx, const Count& c) {
  if (!tel || !tel->Stats) return;
  stats::ExtraTags extra{{"tolvar_cluster_id", clusterTag(ctx)}};
  // The "in" tag is left out when there is no value, not sent empty.
  if (!c.In.empty()) extra["in"] = c.In;
  tel->Stats->Increment(tel->MetricData(ctx, c.Metric, "proxy", c.Operation, c.Units, extra));
}

std::string requestURLText(const Request& r) {
  std::string url = EscapePath(r.Path);
  if (!r.RawQuery.empty()) url += "?" + r.RawQuery;
  return url;
}

// For "/a%2Fb?x=1" the path becomes "/a/b", the raw path "/a%2Fb" and the query "x=1". The url
// must not point into r.Path, because it is still read after that field has been replaced.
void restoreRequestURL(Request& r, std::string_view url) {
  auto question = url.find('?');
  std::string_view path = url.substr(0, question);
  auto decoded = toolkit::PathUnescape(path);
  // Nothing has been assigned yet, so a path that cannot be decoded leaves the request as it was.
  if (!decoded) return;
  r.Path = std::move(*decoded);
  // The raw form is kept only where decoding changed something.
  r.RawPath = r.Path == path ? std::string() : std::string(path);
  r.RawQuery = question == std::string_view::npos ? std::string() : std::string(url.substr(question + 1));
}

bool isContextFailure(const errors::Error& e) {
  // Walks the chain of causes, so a context error counts at whatever depth it is wrapped.
  for (const errors::Error* cur = &e; cur != nullptr; cur = cur->Unwrap())
    if (cur->Is(errors::ErrContextCanceled) || cur->Is(errors::ErrContextTimeout) ||
        cur->Is(errors::ErrContextTerminated))
      return true;
  return false;
}

}  // namespace dravik::server::proxy
