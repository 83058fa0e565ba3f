// The documentation pages as a reader sees them: Debian's headless Chromium loads each page from
// the running server, lets the viewer fetch and render its document, and hands back the rendered
// page, in which every operation of every tag must be listed and no error shown. A screenshot of
// each page is kept in the build directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "docs/documents.h"
#include "server/health_fixture.h"

namespace dravik::docs {
namespace {

namespace fs = std::filesystem;

// The viewer's element id of an operation listed under a tag: spaces of the tag become "_".
std::string operationElement(std::string tag, const std::string& operationID) {
  for (char& c : tag)
    if (c == ' ') c = '_';
  return "id=\"operations-" + tag + "-" + operationID + "\"";
}

struct Rendered {
  int status = -1;
  std::string dom;
};

// Loads the page in a fresh browser profile. Names other than the loopback address do not resolve:
// the page's web-font style sheet is left out rather than fetched from outside.
Rendered render(const std::string& url, const fs::path& screenshot) {
  const fs::path profile = screenshot.parent_path() / (screenshot.stem().string() + "-profile");
  fs::remove_all(profile);
  const std::string command =
      "DBUS_SESSION_BUS_ADDRESS=disabled: timeout 180 chromium --headless --no-sandbox --disable-gpu --no-first-run"
      " --disable-dev-shm-usage --hide-scrollbars --window-size=1280,2400"
      " --host-resolver-rules='MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'"
      " --virtual-time-budget=20000 --user-data-dir='" +
      profile.string() + "' --screenshot='" + screenshot.string() + "' --dump-dom '" + url + "' 2>/dev/null";
  Rendered out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.dom.append(buffer, n);
  out.status = ::pclose(pipe);
  fs::remove_all(profile);
  return out;
}

TEST(DocumentationPagesTest, BothDocumentsRenderEveryOperationOfEveryTag) {
  server::testing_support::ApplyBaseSettings();
  server::testing_support::RoutesServer srv;
  const fs::path artifacts = DRAVIK_DOCS_BROWSER_ARTIFACTS;
  fs::create_directories(artifacts);

  struct Page {
    const char* name;
    std::string url;
    const std::string_view* document;
  };
  for (const Page& page : {Page{"public", srv.Public("/docs"), &OpenAPI}, Page{"private", srv.Internal("/docs"), &Private}}) {
    SCOPED_TRACE(page.name);
    const Rendered rendered = render(page.url, artifacts / (std::string(page.name) + ".png"));
    ASSERT_EQ(rendered.status, 0) << "chromium failed on " << page.url;
    ASSERT_FALSE(rendered.dom.empty());
    EXPECT_TRUE(fs::exists(artifacts / (std::string(page.name) + ".png")));

    // A document that does not load or parse leaves the viewer's error pane in the page.
    EXPECT_EQ(rendered.dom.find("class=\"errors-wrapper\""), std::string::npos) << "the viewer reports an error";
    EXPECT_EQ(rendered.dom.find("class=\"loading-container\""), std::string::npos) << "the document never loaded";

    const YAML::Node root = testdocs::Load(*page.document);
    EXPECT_NE(rendered.dom.find(root["info"]["title"].as<std::string>()), std::string::npos);
    std::size_t listed = 0;
    for (const auto& op : testdocs::Operations(root)) {
      for (const auto& tag : op.node["tags"]) {
        const std::string element = operationElement(tag.as<std::string>(), op.node["operationId"].as<std::string>());
        EXPECT_NE(rendered.dom.find(element), std::string::npos)
            << op.method << " " << op.path << " is not listed under " << tag.as<std::string>();
        ++listed;
      }
    }
    EXPECT_GT(listed, 0u);
  }
}

}  // namespace
}  // namespace dravik::docs
