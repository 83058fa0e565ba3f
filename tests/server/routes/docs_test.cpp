// The documentation routes: embedded files, files of the documentation directory that replace
// them, the OpenAPI documents with their server and version, the index and the icon.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "docs/docs.h"
#include "server/health_fixture.h"
#include "json/json.h"

namespace dravik::server {
namespace {

using testing_support::RoutesServer;
using testing_support::Send;

namespace fs = std::filesystem;

// Fixture that gives each test its own empty documentation directory. SetUp writes the settings
// first, the test body then constructs its RoutesServer, and files put into the directory by
// place() compete with the constants in docs. TearDown deletes the directory again.
class DocsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ApplyBaseSettings();
    // Process id plus test name keep test processes that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("dravik-docs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that died before TearDown may have left files here, and
    // these would be served as replacements.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config::Set(config::keys::DocsDirectory, dir_.string());
    ::unsetenv("DRAVIK_SERVICE_VERSION");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Binary mode keeps the bytes unchanged for exact comparison. The temporary stream closes at the
  // end of the statement, so the file is complete before the next request.
  void place(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  fs::path dir_;
};

// One documentation file: the paths that answer it, the built-in content, the file name in dir_
// that takes its place, and the content type, which is the same for both sources.
struct FileRoute {
  std::vector<std::string> paths;
  // Not owned; points at a constant in docs.
  const std::string_view* embedded;
  std::string replacement;
  std::string contentType;
};

// The table is built on the first call and lives until exit, so the returned reference stays
// valid.
const std::vector<FileRoute>& fileRoutes() {
  static const std::vector<FileRoute> routes = {
      {{"/docs", "/docs/"}, &docs::Index, "index.html", "text/html; charset=UTF-8"},
      {{"/internaldocs", "/internaldocs/"}, &docs::IndexPrivate, "private.html", "text/html; charset=UTF-8"},
      {{"/docs/css", "/docs/css/", "/docs/index.css"}, &docs::IndexCSS, "index.css", "text/css; charset=UTF-8"},
      {{"/docs/customcss", "/docs/customcss/", "/docs/custom.css"}, &docs::IndexCSSCustom, "custom.css",
       "text/css; charset=UTF-8"},
      {{"/docs/bootstrap", "/docs/bootstrap/", "/docs/bootstrap.min.js"}, &docs::Bootstrap, "bootstrap.min.js",
       "application/javascript; charset=UTF-8"},
      {{"/docs/bootstrap.map", "/docs/bootstrap.map/", "/docs/bootstrap.min.js.map"}, &docs::BootstrapMap,
       "bootstrap.min.js.map", "application/javascript; charset=UTF-8"},
      {{"/docs/jquery", "/docs/jquery/", "/docs/jquery-3.4.1.min.js"}, &docs::JQuery, "jquery-3.4.1.min.js",
       "application/javascript; charset=UTF-8"},
      {{"/docs/logo", "/docs/logo/", "/docs/qorvanta-pictogram-one-color-for-dark-background.svg"}, &docs::Logo,
       "qorvanta-pictogram-one-color-for-dark-background.svg", "image/svg+xml; charset=UTF-8"},
  };
  return routes;
}

TEST_F(DocsTest, EmbeddedFilesAreServedUntilAFileReplacesThem) {
  RoutesServer srv;
  for (const auto& route : fileRoutes()) {
    // An empty constant would let an empty answer pass the comparison below, so the test stops
    // here.
    ASSERT_FALSE(route.embedded->empty()) << route.replacement;
    for (const auto& path : route.paths) {
      auto a = Send("GET", srv.Public(path));
      EXPECT_EQ(a.status, 200) << path;
      EXPECT_EQ(a.Header("content-type"), route.contentType) << path;
      // EXPECT_TRUE with == keeps a whole script or style sheet out of the failure message, which
      // EXPECT_EQ would print.
      EXPECT_TRUE(a.body == *route.embedded) << path;
    }
    // Placed while the server is running, so the directory must be consulted after startup. The
    // content carries the file name, such as "replaced index.css", so a route that picks another
    // route's file fails.
    place(route.replacement, "replaced " + route.replacement);
    for (const auto& path : route.paths) {
      auto a = Send("GET", srv.Public(path));
      EXPECT_EQ(a.status, 200) << path;
      EXPECT_EQ(a.body, "replaced " + route.replacement) << path;
      EXPECT_EQ(a.Header("content-type"), route.contentType) << path;
    }
    // A removed file falls back to the embedded one at once.
    fs::remove(dir_ / route.replacement);
    EXPECT_TRUE(Send("GET", srv.Public(route.paths.front())).body == *route.embedded);
  }
}

TEST_F(DocsTest, AnUnreadableReplacementIsAServerError) {
  // A directory under the expected name exists but has no content to read. Unlike removed
  // permissions, this also holds when the tests run as root.
  fs::create_directories(dir_ / "custom.css");
  RoutesServer srv;
  auto a = Send("GET", srv.Public("/docs/custom.css"));
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("\"code\":\"Server\""), std::string::npos) << a.body;
}

TEST_F(DocsTest, PagesLoadTheirPartsFromTheDocumentationRoutes) {
  // Checks the embedded pages directly, without a server.
  for (const std::string_view* page : {&docs::Index, &docs::IndexPrivate}) {
    for (const char* part : {"<title>Qorvanta API Documentation</title>", "href=\"/favicon.ico\"", "/docs/index.css",
                             "/docs/custom.css", "/docs/jquery-3.4.1.min.js", "/docs/bootstrap.min.js", "/docs/logo",
                             "id=\"swagger-ui\"", "SwaggerUIStandalonePreset", "StandaloneLayout"}) {
      EXPECT_NE(page->find(part), std::string_view::npos) << part;
    }
    EXPECT_EQ(page->find("@SWAGGER_UI"), std::string_view::npos);
  }
  // The two pages differ in the document they load and in the model depth setting, which only the
  // public page carries.
  EXPECT_NE(docs::Index.find("url: \"/docs/openapi\""), std::string_view::npos);
  EXPECT_NE(docs::Index.find("defaultModelsExpandDepth: 0"), std::string_view::npos);
  EXPECT_NE(docs::IndexPrivate.find("url: \"/docs/openapi/private\""), std::string_view::npos);
  EXPECT_EQ(docs::IndexPrivate.find("defaultModelsExpandDepth: 0"), std::string_view::npos);
}

TEST_F(DocsTest, OpenAPIDocumentsNameTheRequestHostAndTheVersion) {
  // Unlike the files in fileRoutes(), the OpenAPI document must not be replaceable; serving this
  // text would fail the body checks below.
  place("openapi.yaml", "never served");
  RoutesServer srv;
  auto pub = Send("GET", srv.Public("/docs/openapi"), "", {"Host: api.example.test:8443"});
  EXPECT_EQ(pub.status, 200);
  EXPECT_EQ(pub.Header("content-type"), "application/x-yaml; charset=UTF-8");
  EXPECT_NE(pub.body.find("  - url: \"https://api.example.test:8443\"\n"), std::string::npos);
  // SetUp unset the version variable. The quotes matter, since YAML reads a bare empty value as
  // null.
  EXPECT_NE(pub.body.find("  version: \"\"\n"), std::string::npos);
  EXPECT_NE(pub.body.find("title: Qorvanta Application Programming Interface\n"), std::string::npos);
  EXPECT_EQ(pub.body.find("{{"), std::string::npos);

  ::setenv("DRAVIK_SERVICE_VERSION", "4.2.0", 1);
  // The variable is set after the server was constructed, so the version must be read later than
  // that. It is unset right after the request, before any check.
  auto priv = Send("GET", srv.Public("/docs/openapi/private"), "", {"Host: 10.1.2.3"});
  ::unsetenv("DRAVIK_SERVICE_VERSION");
  EXPECT_EQ(priv.status, 200);
  // A host without a port is written without quotes, unlike the one with port 8443 above.
  EXPECT_NE(priv.body.find("  - url: https://10.1.2.3\n"), std::string::npos);
  EXPECT_NE(priv.body.find("  version: 4.2.0\n"), std::string::npos);
  EXPECT_NE(priv.body.find("(Private)"), std::string::npos);
}

TEST_F(DocsTest, AHostThatIsNotHostAndPortIsNotWrittenIntoTheDocument) {
  RoutesServer srv;
  // Each value breaks a different rule: a quote that could end the YAML string, a space, a port
  // above 65535, a port that is no number, a label starting with a hyphen, an unclosed bracket.
  for (const std::string host : {"evil.test\"x", "a b", "host:99999", "host:port", "-bad.test", "[::1"}) {
    auto a = Send("GET", srv.Public("/docs/openapi"), "", {"Host: " + host});
    if (a.status == 400) continue;  // refused by the listener itself
    EXPECT_EQ(a.status, 200) << host;
    // A rejected host does not fail the request; the server entry becomes the relative "/".
    EXPECT_NE(a.body.find("  - url: \"/\"\n"), std::string::npos) << host;
    EXPECT_EQ(a.body.find("evil"), std::string::npos) << host;
  }
  // Counterpart to the unclosed bracket: a well-formed IPv6 address keeps its brackets and port.
  auto v6 = Send("GET", srv.Public("/docs/openapi"), "", {"Host: [::1]:8088"});
  EXPECT_NE(v6.body.find("  - url: \"https://[::1]:8088\"\n"), std::string::npos);
}

TEST_F(DocsTest, InternalListenerAnswersThePrivateDocumentation) {
  RoutesServer srv;
  // The same path answers the public page on the other listener.
  auto page = Send("GET", srv.Internal("/docs"));
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.body == docs::IndexPrivate);
  auto doc = Send("GET", srv.Internal("/docs/openapi"));
  EXPECT_NE(doc.body.find("(Private)"), std::string::npos);
  // The rest falls through to the public routes.
  EXPECT_TRUE(Send("GET", srv.Internal("/docs/custom.css")).body == docs::IndexCSSCustom);
  EXPECT_TRUE(Send("GET", srv.Internal("/internaldocs")).body == docs::IndexPrivate);
  EXPECT_EQ(Send("POST", srv.Internal("/docs")).status, 404);
}

TEST_F(DocsTest, UnknownPathsAndMethodsAreNotFound) {
  RoutesServer srv;
  // A wrong method gives 404, not 405. "/docs/" is served but "/docs/openapi/" is not, and
  // "/docsx" shows that "/docs" is no bare prefix match.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/docs"}, {"GET", "/docs/openapi/"}, {"PUT", "/docs/logo"}, {"GET", "/docs/nothing"},
           {"GET", "/docsx"}, {"DELETE", "/internaldocs"}}) {
    auto a = Send(method, srv.Public(path));
    EXPECT_EQ(a.status, 404) << method << " " << path;
  }
}

TEST_F(DocsTest, IndexAndIconAnswerOnTheirOwnPaths) {
  config::Set(config::keys::ServiceVersion, "9.9.9");
  // Holds the characters that the index must escape.
  config::Set(config::keys::ServiceCommitID, "<c&d>");
  config::Set(config::keys::ServiceBuildTime, "2026-01-02T03:04:05Z");
  // The icon has no replacement file either.
  place("favicon.ico", "never served");
  RoutesServer srv;
  for (const std::string path : {"/", "/v2", "/v2/", "/api-proxy"}) {
    auto a = Send("GET", srv.Public(path));
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.Header("content-type"), "application/json") << path;
    EXPECT_EQ(a.body,
              "{\"build_time\":\"2026-01-02T03:04:05Z\",\"commit_id\":\"\\u003cc\\u0026d\\u003e\","
              "\"service\":\"dravik\",\"version\":\"9.9.9\"}\n")
        << path;
  }
  for (const std::string path : {"/favicon.ico", "/favicon.ico/anything"}) {
    auto a = Send("GET", srv.Public(path));
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.Header("content-type"), "image/x-icon");
    EXPECT_TRUE(a.body == docs::Icon) << path;
  }
  // The icon: three 32-bit images of 48, 32 and 16 pixels.
  ASSERT_GE(docs::Icon.size(), 54u);
  // The explicit length is needed because the literal starts with a zero byte. Read as
  // little-endian pairs: 0, type 1 for an icon, 3 images.
  EXPECT_EQ(docs::Icon.substr(0, 6), std::string_view("\0\0\1\0\3\0", 6));
  // Each entry starts with its width, so the offsets are 6, 6 + 16 = 22 and 22 + 16 = 38.
  EXPECT_EQ(static_cast<unsigned char>(docs::Icon[6]), 48);
  EXPECT_EQ(static_cast<unsigned char>(docs::Icon[22]), 32);
  EXPECT_EQ(static_cast<unsigned char>(docs::Icon[38]), 16);
}

TEST_F(DocsTest, MaintenanceSparesOnlyIndexAndIconOnThePublicListener) {
  config::Set(config::keys::ServiceMaintenance, "1");
  RoutesServer srv;
  EXPECT_EQ(Send("GET", srv.Public("/docs")).status, 503);
  EXPECT_EQ(Send("GET", srv.Public("/docs/openapi")).status, 503);
  EXPECT_EQ(Send("GET", srv.Public("/")).status, 200);
  EXPECT_EQ(Send("GET", srv.Public("/favicon.ico")).status, 200);
  // Same server and setting, yet the internal listener keeps answering, including for "/docs/css",
  // which it takes from the public routes.
  EXPECT_EQ(Send("GET", srv.Internal("/docs")).status, 200);
  EXPECT_EQ(Send("GET", srv.Internal("/docs/css")).status, 200);
}

}  // namespace
}  // namespace dravik::server
