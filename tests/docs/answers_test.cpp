// Real answers of the running server against the documents' answer schemas: one route or more per
// resource, called with a super user's API token over the real PostgreSQL and memcached, recorded
// with the operation they answer, then validated by check_answers.py (Debian's python3-jsonschema).
// The resources that need the time-series gateway (checks, metric and database clusters) answer
// 503 without one and are left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cache/keys.h"
#include "server/store_routes_fixture.h"

namespace dravik::docs {
namespace {

namespace fs = std::filesystem;

class DocumentedAnswersTest : public server::testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    token_ = SeedSuperUser();
    db_->Exec(fmt::format(
        "INSERT INTO tag_codes (account_id, tag_category, tag_value) VALUES ({0}, 'team', 'docs');", base_));
    Start();
  }
  void TearDown() override {
    Stop([this](int id) {
      return std::vector<std::string>{cache::KeyAccount(id), cache::KeyUser(id), cache::KeyAuthToken(token_)};
    });
  }

  std::string token_;
};

TEST_F(DocumentedAnswersTest, AnswersMatchTheirDocumentedSchemas) {
  // Records the cases below read, change or remove: a worksheet, and a dashboard whose widget
  // draws a metric query without zelk statement, query text, units or (as rows that other
  // components wrote may be) transform.
  const auto made = [this](const std::string& path, const std::string& body, const std::string& key) {
    auto a = Call("POST", path, token_, body);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    auto doc = nlohmann::json::parse(a.body, nullptr, false);
    return doc.is_object() && doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
  };
  const std::string sheet = made("/worksheet", R"({"title":"gone"})", "_cid");
  const std::string query = made("/custom_dashboard/metric_query", R"({"title":"q"})", "query_uuid");
  const std::string board = made("/custom_dashboard", R"({"title":"drawn"})", "_cid");
  ASSERT_FALSE(sheet.empty() || query.empty() || board.empty());
  db_->Exec("UPDATE custom_dashboard_metric_queries SET transform = NULL WHERE query_uuid = '" + query + "';");
  made("/custom_dashboard/widget",
       R"({"widget_type":"chart","custom_dashboard_uuid":")" + board.substr(18) + R"(","metrics":[{"metric_key":")" +
           query + R"("}]})",
       "widget_uuid");

  struct Case {
    std::string document;  // "public" or "private"
    std::string method;
    std::string target;
    std::string documented;  // the path as the document writes it
    std::string body;
  };
  const std::vector<Case> cases = {
      {"public", "GET", "/", "/", ""},
      {"public", "GET", "/health", "/health", ""},
      {"public", "POST", "/echo", "/echo", R"({"message":"hi"})"},
      {"public", "GET", "/account/current", "/account/{id}", ""},
      {"public", "GET", "/account/0", "/account/{id}", ""},  // the error record
      {"public", "GET", "/user", "/user", ""},
      {"public", "GET", "/user/current", "/user/{id}", ""},
      {"public", "GET", "/tag", "/tag", ""},
      {"public", "GET", "/broker", "/broker", ""},
      {"public", "POST", "/contact_group", "/contact_group", R"({"name":"docs"})"},
      {"public", "GET", "/contact_group", "/contact_group", ""},
      {"public", "GET", "/contact_group/2147483647", "/contact_group/{id}", ""},
      {"public", "POST", "/annotation", "/annotation", R"({"title":"deploy","category":"ops","start":100,"stop":200})"},
      {"public", "POST", "/maintenance", "/maintenance", R"({"type":"host","item":"web1"})"},
      {"public", "GET", "/maintenance", "/maintenance", ""},
      {"public", "GET", "/alert", "/alert", ""},
      {"public", "GET", "/acknowledgement", "/acknowledgement", ""},
      {"public", "POST", "/worksheet", "/worksheet", R"({"title":"w"})"},
      {"public", "POST", "/custom_dashboard", "/custom_dashboard", R"({"title":"board"})"},
      {"public", "GET", board, "/custom_dashboard/{uuid}", ""},
      {"public", "GET", "/custom_dashboard/metric_query", "/custom_dashboard/metric_query", ""},
      {"public", "GET", "/custom_dashboard/metric_query/" + query, "/custom_dashboard/metric_query/{uuid}", ""},
      {"public", "POST", "/custom_dashboard/metric_query", "/custom_dashboard/metric_query", R"({"title":"new"})"},
      {"public", "PUT", "/custom_dashboard/metric_query/" + query, "/custom_dashboard/metric_query/{uuid}",
       R"({"units":"s"})"},
      {"public", "DELETE", sheet, "/worksheet/{uuid}", ""},
      {"private", "GET", "/broker_condition", "/broker_condition", ""},
  };

  const fs::path answers = fs::path(DRAVIK_DOCS_ANSWERS_DIR) / "answers.jsonl";
  fs::create_directories(answers.parent_path());
  {
    std::ofstream out(answers, std::ios::trunc);
    for (const Case& c : cases) {
      const auto listener = c.document == "private" ? server::ListenerInternal : server::ListenerPublic;
      auto a = CallOn(listener, c.method, c.target, token_, c.body);
      auto body = nlohmann::json::parse(a.body, nullptr, false);
      ASSERT_FALSE(body.is_discarded()) << c.method << " " << c.target << " answered no JSON: " << a.body;
      std::string method = c.method;
      for (char& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out << nlohmann::json{{"document", c.document}, {"method", method}, {"path", c.documented},
                            {"status", a.status}, {"body", body}}
                 .dump()
          << "\n";
    }
  }

  const std::string command = fmt::format("/usr/bin/python3 '{}/check_answers.py' '{}/src/docs/openapi.yaml' "
                                          "'{}/src/docs/private.yaml' '{}' 2>&1",
                                          DRAVIK_DOCS_TEST_DIR, DRAVIK_SOURCE_DIR, DRAVIK_SOURCE_DIR, answers.string());
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string report;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) report.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << report;
}

}  // namespace
}  // namespace dravik::docs
