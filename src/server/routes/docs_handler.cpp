// The documentation routes: the two pages, their style sheets, scripts and logo, the two OpenAPI
// documents, the icon and the service's identity at the root path. Most files can be replaced at
// run time by a file of the same name in the documentation directory.

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "config/keys_server_routes.h"
#include "config/keys_service.h"
#include "docs/docs.h"
#include "json/json.h"
#include "server/health/answer.h"
#include "server/server.h"

namespace dravik::server {
namespace {

constexpr std::string_view kHTML = "text/html; charset=UTF-8";
constexpr std::string_view kCSS = "text/css; charset=UTF-8";
constexpr std::string_view kJavaScript = "application/javascript; charset=UTF-8";
constexpr std::string_view kSVG = "image/svg+xml; charset=UTF-8";
constexpr std::string_view kYAML = "application/x-yaml; charset=UTF-8";

// An embedded file and the name of the file that replaces it in the documentation directory.
struct DocsFile {
  const std::string_view& embedded;
  std::string_view replacement;
  std::string_view contentType;
};

const DocsFile kPage{docs::Index, "index.html", kHTML};
const DocsFile kPagePrivate{docs::IndexPrivate, "private.html", kHTML};
const DocsFile kCSSFile{docs::IndexCSS, "index.css", kCSS};
const DocsFile kCSSCustomFile{docs::IndexCSSCustom, "custom.css", kCSS};
const DocsFile kBootstrapFile{docs::Bootstrap, "bootstrap.min.js", kJavaScript};
const DocsFile kBootstrapMapFile{docs::BootstrapMap, "bootstrap.min.js.map", kJavaScript};
const DocsFile kJQueryFile{docs::JQuery, "jquery-3.4.1.min.js", kJavaScript};
const DocsFile kLogoFile{docs::Logo, "qorvanta-pictogram-one-color-for-dark-background.svg", kSVG};

// The replacing file when the directory holds one, else the embedded bytes. The directory is
// looked at on every request, so a file placed or removed there takes effect at once.
void serveFile(Server& s, const DocsFile& file, ResponseWriter& w, Request& r) {
  const std::string path = config::DocsDirectory() + std::string(file.replacement);
  struct stat info {};
  std::string replaced;
  const bool hasReplacement = ::stat(path.c_str(), &info) == 0;
  if (hasReplacement) {
    std::ifstream in(path, std::ios::binary);
    if (in) replaced.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
      const int code = errno != 0 ? errno : EIO;
      return s.RespondError(errors::Foreign{"read " + path + ": " + std::generic_category().message(code),
                                            std::error_code(code, std::generic_category())},
                            w, r);
    }
  }
  w.Header().Set("Content-Type", std::string(file.contentType));
  writeAnswer(s, w, r, 200, hasReplacement ? std::string_view(replaced) : file.embedded);
}

// host, host:port, an IPv4 address or a bracketed IPv6 address, with an optional port: only such
// a Host header may become the documents' server address, so the header can never add YAML.
bool validHost(std::string_view host) {
  static const RE2 pattern(
      R"((?:(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\.?)"
      R"(|\[[0-9A-Fa-f:.]{2,45}\])(?::([0-9]{1,5}))?)");
  if (host.empty() || host.size() > 260) return false;
  std::string port;
  if (!RE2::FullMatch(host, pattern, &port)) return false;
  return port.empty() || std::stoul(port) <= 65535;
}

void replaceFirst(std::string& text, std::string_view placeholder, std::string_view value) {
  if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
}

// The document with its server ("https://" and the request's host; "/", the document's own
// server, for a host that is not a plain host[:port]) and its version filled in.
void serveOpenAPI(Server& s, std::string_view document, ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", std::string(kYAML));
  std::string text(document);
  replaceFirst(text, docs::PlaceholderServer, validHost(r.Host) ? "https://" + r.Host : std::string("/"));
  const char* version = std::getenv("DRAVIK_SERVICE_VERSION");
  replaceFirst(text, docs::PlaceholderVersion, version ? version : "");
  writeAnswer(s, w, r, 200, text);
}

void GetDocs(Server& s, ResponseWriter& w, Request& r) { serveFile(s, kPage, w, r); }
void GetDocsPrivate(Server& s, ResponseWriter& w, Request& r) { serveFile(s, kPagePrivate, w, r); }
void GetDocsCSS(Server& s, ResponseWriter& w, Request& r) { serveFile(s, kCSSFile, w, r); }
void GetDocsCSSCustom(Server& s, ResponseWriter& w, Request& r) { serveFile(s, kCSSCustomFile, w, r); }
void GetDocsBootstrap(Server& s, ResponseWriter& w, Request& r) { serveFile(s, kBootstrapFile, w, r); }
void GetDocsBootstrapMap(Server& s, ResponseWriter& w, Request& r) { serveFile(s, kBootstrapMapFile, w, r); }
void GetDocsJQuery(Server& s, ResponseWriter& w, Request& r) { serveFile(s, kJQueryFile, w, r); }
void GetDocsLogo(Server& s, ResponseWriter& w, Request& r) { serveFile(s, kLogoFile, w, r); }
void GetOpenAPI(Server& s, ResponseWriter& w, Request& r) { serveOpenAPI(s, docs::OpenAPI, w, r); }
void GetOpenAPIPrivate(Server& s, ResponseWriter& w, Request& r) { serveOpenAPI(s, docs::Private, w, r); }

using DocsRoute = void (*)(Server&, ResponseWriter&, Request&);

struct DocsRouteEntry {
  std::array<std::string_view, 3> paths;  // unused places stay empty
  std::string_view label;
  DocsRoute handler;
};

const DocsRouteEntry kPublicRoutes[] = {
    {{"/docs", "/docs/"}, "docs", GetDocs},
    {{"/internaldocs", "/internaldocs/"}, "docsPrivate", GetDocsPrivate},
    {{"/docs/css", "/docs/css/", "/docs/index.css"}, "docsCSS", GetDocsCSS},
    {{"/docs/customcss", "/docs/customcss/", "/docs/custom.css"}, "docsCSSCustom", GetDocsCSSCustom},
    {{"/docs/openapi"}, "openapi", GetOpenAPI},
    {{"/docs/openapi/private"}, "openapiPrivate", GetOpenAPIPrivate},
    {{"/docs/bootstrap", "/docs/bootstrap/", "/docs/bootstrap.min.js"}, "bootstrap", GetDocsBootstrap},
    {{"/docs/bootstrap.map", "/docs/bootstrap.map/", "/docs/bootstrap.min.js.map"}, "bootstrap_map",
     GetDocsBootstrapMap},
    {{"/docs/jquery", "/docs/jquery/", "/docs/jquery-3.4.1.min.js"}, "jquery", GetDocsJQuery},
    {{"/docs/logo", "/docs/logo/", "/docs/qorvanta-pictogram-one-color-for-dark-background.svg"}, "logo",
     GetDocsLogo},
};

const DocsRouteEntry kInternalRoutes[] = {
    {{"/docs", "/docs/"}, "docs_internal", GetDocsPrivate},
    {{"/docs/openapi"}, "openapi_internal", GetOpenAPIPrivate},
};

template <std::size_t N>
const DocsRouteEntry* findRoute(const DocsRouteEntry (&routes)[N], std::string_view path) {
  for (const DocsRouteEntry& route : routes) {
    for (std::string_view p : route.paths) {
      if (!p.empty() && p == path) return &route;
    }
  }
  return nullptr;
}

}  // namespace

void Server::DocsHandler(ResponseWriter& w, Request& r) {
  const DocsRouteEntry* route = r.Method == "GET" ? findRoute(kPublicRoutes, r.Path) : nullptr;
  if (!route) return NotFoundHandler(w, r);
  makeHandler(std::string(route->label), r.Method, false, true,
              [this, handler = route->handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
}

void Server::DocsInternalHandler(ResponseWriter& w, Request& r) {
  const DocsRouteEntry* route = r.Method == "GET" ? findRoute(kInternalRoutes, r.Path) : nullptr;
  if (!route) return DocsHandler(w, r);
  makeHandler(std::string(route->label), r.Method, false, true,
              [this, handler = route->handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
}

void Server::GetIndex(ResponseWriter& w, Request& r) {
  json::Value index = json::Value::object();
  index["build_time"] = config::ServiceBuildTime();
  index["commit_id"] = config::ServiceCommitID();
  index["service"] = config::ServiceName();
  index["version"] = config::ServiceVersion();
  w.Header().Set("Content-Type", "application/json");
  writeAnswer(*this, w, r, 200, json::Write(index, {.escapeHTML = true, .trailingNewline = true, .indent = {}}));
}

void Server::GetIcon(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "image/x-icon");
  writeAnswer(*this, w, r, 200, docs::Icon);
}

}  // namespace dravik::server
