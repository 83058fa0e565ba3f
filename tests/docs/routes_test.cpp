// The documents against the routes the listeners serve. The routers are walked from their own
// prefixes and from every documented path, with every method; a request counts as served when a
// route's chain took it (its context names the route's service), whatever the route then answers:
// a caller without credentials is refused by the chain before any route runs, and a route still
// answering 501 is served all the same.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "docs/documents.h"
#include "request/context_keys.h"
#include "server/frame_fixture.h"
#include "server/router_prefixes.h"
#include "server/server.h"

namespace dravik::docs {
namespace {

using server::BufferedResponse;
using server::Request;
using server::Server;

constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "DELETE", "PATCH"};
// What a probe puts in a path parameter: the dispatchers take a number, a UUID or a name.
constexpr std::string_view kSegments[] = {"1", "00000000-0000-0000-0000-000000000001"};

// Served routes that no document describes, by their route's service label: the icon and the
// documentation pages' style sheets, scripts and images are files of the pages, not operations, and
// the time-series proxy hands any method and path below "/lumbra" to the nodes, whose interface
// is theirs.
const std::set<std::string, std::less<>> kUndocumentedLabels = {
    "icon", "docsCSS", "docsCSSCustom", "bootstrap", "bootstrap_map", "jquery", "logo", "proxy"};

// Other spellings the routers accept for a documented path: the index under its rewritten
// prefixes, the private documentation under the names the public listener gives it (which the
// private document names), the health check's older names and the metric routes under their
// newer prefix.
const std::map<std::string, std::string, std::less<>> kAliases = {
    {"/api-proxy", "/"},
    {"/v2", "/"},
    {"/internaldocs", "/docs"},
    {"/docs/openapi/private", "/docs/openapi"},
    {"/health-check", "/health"},
    {"/dravik-health", "/health"},
    {"/dravik-health-check", "/health"},
    {"/v3/metrics/api", "/metric"},
    {"/v3/metrics/api/search", "/metric/search"},
};
constexpr std::string_view kMetricV3Prefix = "/v3/metric/";

std::vector<std::string> segmentsOf(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool isParameter(std::string_view segment) { return segment.starts_with('{') && segment.ends_with('}'); }

// Whether the concrete path is one the template describes. A parameter at the end takes the rest
// of the path, as the dispatchers read an id, a tag or a template name.
bool describes(std::string_view pattern, std::string_view path) {
  if (pattern == path) return true;
  const auto want = segmentsOf(pattern);
  const auto have = segmentsOf(path);
  if (want.empty() || have.size() < want.size()) return false;
  if (have.size() > want.size() && !isParameter(want.back())) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (isParameter(want[i])) {
      if (have[i].empty()) return false;
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  return true;
}

std::string canonical(std::string path) {
  if (auto alias = kAliases.find(path); alias != kAliases.end()) return alias->second;
  if (path.starts_with(kMetricV3Prefix)) return "/metric/" + path.substr(kMetricV3Prefix.size());
  return path;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string withSegment(std::string_view pattern, std::string_view segment) {
  std::string out;
  for (const auto& s : segmentsOf(pattern)) out += "/" + (isParameter(s) ? std::string(segment) : s);
  return out.empty() ? "/" : out;
}

struct Documented {
  std::string name;
  std::vector<testdocs::Operation> operations;

  bool Describes(std::string_view method, std::string_view path) const {
    for (const auto& op : operations)
      if (upper(op.method) == method && describes(op.path, path)) return true;
    return false;
  }
};

class DocumentedRoutesTest : public server::frametest::FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    public_ = {"public", testdocs::Operations(publicRoot_)};
    private_ = {"private", testdocs::Operations(privateRoot_)};
  }

  // The service label of the route that took the request, or empty when none did.
  std::string ServedBy(std::string_view listener, std::string_view method, const std::string& path) {
    Request r = server::frametest::Make(std::string(method), path);
    BufferedResponse w;
    if (listener == server::ListenerPublic) srv->Mux(w, r);
    if (listener == server::ListenerInternal) srv->InternalMux(w, r);
    if (listener == server::ListenerProxy) srv->ProxyMux(w, r);
    const std::string* label = r.Ctx.Value(request::CtxKeyService);
    return label ? *label : std::string();
  }

  bool ServedAnyhow(std::string_view listener, std::string_view method, std::string_view pattern) {
    for (auto segment : kSegments)
      if (!ServedBy(listener, method, withSegment(pattern, segment)).empty()) return true;
    return false;
  }

  // The paths a walk of the listener's router tries: each prefix with up to three more segments,
  // and every documented path.
  std::set<std::string> Probes(std::string_view listener) const {
    std::set<std::string> out;
    for (std::string_view prefix : server::RoutedPrefixes(listener)) {
      std::string base(prefix);
      while (base.size() > 1 && base.ends_with('/')) base.pop_back();
      out.insert(base);
      for (auto segment : kSegments) {
        std::string deeper = base == "/" ? "" : base;
        for (int depth = 0; depth < 3; ++depth) out.insert(deeper += "/" + std::string(segment));
      }
    }
    for (const auto* doc : {&public_, &private_})
      for (const auto& op : doc->operations)
        for (auto segment : kSegments) out.insert(withSegment(op.path, segment));
    return out;
  }

  // Whether the path lies below a documented path that the same route serves: a few routes take
  // every path that begins with their own ("/token/sync/x" is the token-cache reload).
  bool servedBelowDocumented(std::string_view listener, std::string_view method, std::string path,
                             const std::string& label) {
    for (auto cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/')) {
      path.resize(cut);
      const std::string documentedAs = canonical(path);
      if ((public_.Describes(method, documentedAs) || private_.Describes(method, documentedAs)) &&
          ServedBy(listener, method, path) == label)
        return true;
    }
    return false;
  }

  const YAML::Node publicRoot_ = testdocs::Load(OpenAPI);
  const YAML::Node privateRoot_ = testdocs::Load(Private);
  Documented public_;
  Documented private_;
};

TEST_F(DocumentedRoutesTest, EveryServedRouteIsOnItsDocument) {
  for (std::string_view listener : {server::ListenerPublic, server::ListenerInternal, server::ListenerProxy}) {
    for (const std::string& path : Probes(listener)) {
      for (std::string_view method : kMethods) {
        const std::string label = ServedBy(listener, method, path);
        if (label.empty() || kUndocumentedLabels.contains(label)) continue;
        if (testdocs::InProgress(method, path)) continue;
        const std::string where = std::string(method) + " " + path + " on the " + std::string(listener) +
                                  " listener (route \"" + label + "\")";
        const std::string documentedAs = canonical(path);
        if (servedBelowDocumented(listener, method, path, label)) continue;
        // A route of the internal listener alone is for the service's own callers: the private
        // document describes it. The private document also describes a few routes that the public
        // listener serves for internal callers (the help-desk sign-on, alert notifications).
        const bool internalOnly =
            listener == server::ListenerInternal && ServedBy(server::ListenerPublic, method, path).empty();
        if (internalOnly) {
          EXPECT_TRUE(private_.Describes(method, documentedAs)) << where << " is missing from the private document";
        } else {
          EXPECT_TRUE(public_.Describes(method, documentedAs) || private_.Describes(method, documentedAs))
              << where << " is missing from the documents";
        }
      }
    }
  }
}

TEST_F(DocumentedRoutesTest, EveryDocumentedOperationIsServed) {
  struct Case {
    const Documented* document;
    std::string_view listener;
  };
  for (const Case& c : {Case{&public_, server::ListenerPublic}, Case{&private_, server::ListenerInternal}}) {
    for (const auto& op : c.document->operations) {
      EXPECT_TRUE(ServedAnyhow(c.listener, upper(op.method), op.path))
          << upper(op.method) << " " << op.path << " of the " << c.document->name << " document is not served on the "
          << c.listener << " listener";
    }
  }
  // The routers are walked from their own prefixes; a listener without any would make the walk
  // above pass for nothing.
  for (std::string_view listener : {server::ListenerPublic, server::ListenerInternal, server::ListenerProxy})
    EXPECT_FALSE(server::RoutedPrefixes(listener).empty()) << listener;
}

TEST(DocumentedPathTest, ParametersMatchOneSegmentOrTheRestAtTheEnd) {
  struct Case {
    std::string_view pattern, path;
    bool want;
  };
  for (const Case& c : {Case{"/check/{id}", "/check/7", true}, Case{"/check/{id}", "/check/7/8", true},
                        Case{"/check/{id}", "/check", false}, Case{"/check/{id}", "/check/", false},
                        Case{"/check/library", "/check/library/x", false}, Case{"/a/{x}/b", "/a/1/b", true},
                        Case{"/a/{x}/b", "/a/1/c", false}, Case{"/", "/", true}, Case{"/tag", "/tags", false}}) {
    EXPECT_EQ(describes(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
  }
}

}  // namespace
}  // namespace dravik::docs
