// Hostile input against every listener and every operation the served API documents name (the
// public document on the public and internal listeners, the private one on the internal listener),
// through the whole chain with a super user's API token over the real PostgreSQL and memcached:
// oversized headers, deeply nested JSON, NUL bytes and invalid UTF-8 in paths, queries and JSON
// texts. Every answer is a 4xx JSON error or the route's normal answer, nothing is written, and the
// same process still answers GET /health.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <future>
#include <map>
#include <set>

#include "cache/cache.h"
#include "cache/keys.h"
#include "config/keys_server_routes.h"
#include "config/keys_service.h"
#include "docs/docs.h"
#include "server/frame_fixture.h"
#include "server/store_routes_fixture.h"
#include "sqldb/sqldb.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

using testing_support::Answer;
using testing_support::Send;

// One operation of an API document and the listeners that serve it.
struct Operation {
  std::string method;  // upper case
  std::string path;    // as documented, with "{name}" for a path parameter
  std::vector<std::string> listeners;

  std::string Where() const { return method + " " + path; }
  bool TakesSegment() const { return path.find('{') != std::string::npos; }
  // The path with every parameter replaced by the segment.
  std::string With(std::string_view segment) const {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (path[i] != '{') {
        out += path[i];
        continue;
      }
      out += segment;
      i = path.find('}', i);
    }
    return out;
  }
};

std::vector<Operation> documentedOperations() {
  struct Served {
    const std::string_view* document;
    std::vector<std::string> listeners;
  };
  const Served served[] = {
      {&docs::OpenAPI, {std::string(ListenerPublic), std::string(ListenerInternal)}},
      {&docs::Private, {std::string(ListenerInternal)}},
  };
  std::vector<Operation> out;
  for (const auto& s : served) {
    std::string text(*s.document);
    for (auto [placeholder, value] : {std::pair{docs::PlaceholderServer, std::string_view("https://api.example.test")},
                                      std::pair{docs::PlaceholderVersion, std::string_view("1")}}) {
      if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    }
    const YAML::Node root = YAML::Load(text);
    for (const auto& path : root["paths"]) {
      for (const auto& entry : path.second) {
        std::string method = entry.first.as<std::string>();
        if (method == "parameters") continue;
        for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back({method, path.first.as<std::string>(), s.listeners});
      }
    }
  }
  return out;
}

std::string nested(int depth, bool objects) {
  std::string text;
  text.reserve(static_cast<std::size_t>(depth) * 6);
  for (int i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += objects ? "{}" : "[]";
  text.append(static_cast<std::size_t>(depth), objects ? '}' : ']');
  return text;
}

class HostileInputTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    config::Set(config::keys::ProxyAddress, "127.0.0.2:0");
    user_ = base_;
    token_ = SeedSuperUser();
    db_->Exec(fmt::format(
        "INSERT INTO tag_codes (account_id, tag_category, tag_value) VALUES ({0}, 'team', 'a-only');", base_));
    Start();
    for (auto name : {ListenerPublic, ListenerInternal, ListenerProxy}) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (srv_->ListenAddress(std::string(name)).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      listeners_[std::string(name)] = srv_->ListenAddress(std::string(name));
      ASSERT_FALSE(listeners_[std::string(name)].empty()) << name;
    }
    // The first call records the caller's application name; nothing after it may write.
    ASSERT_EQ(Call("GET", "/account/current", token_).status, 200);
    // The first broker list fills the account's free agent slots, a read that writes by design.
    ASSERT_EQ(Call("GET", "/broker", token_).status, 200);
    before_ = Fingerprint();
  }
  void TearDown() override {
    Stop([this](int id) {
      return std::vector<std::string>{cache::KeyAccount(id), cache::KeyUser(id), cache::KeyAuthToken(token_)};
    });
  }

  // Every row of every table of the schema, as one digest per table.
  std::string Fingerprint() const {
    std::string out;
    std::string tables = Side("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables"
                              " WHERE table_schema = 'public' AND table_type = 'BASE TABLE'");
    std::size_t start = 0;
    while (start < tables.size()) {
      std::size_t end = tables.find(',', start);
      if (end == std::string::npos) end = tables.size();
      std::string table = tables.substr(start, end - start);
      out += table + "=" +
             Side(fmt::format("SELECT md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), '')) FROM \"{}\" t", table)) +
             "\n";
      start = end + 1;
    }
    return out;
  }

  Answer On(const std::string& listener, const std::string& method, const std::string& target,
            const std::string& body = {}) {
    return CallOn(listener, method, target, token_, body);
  }

  int user_ = 0;
  std::string token_;
  std::map<std::string, std::string> listeners_;
  std::string before_;
};

// A 4xx answer is the JSON error record without the database server's own text; a route's normal
// answer passes; a 5xx only where the route answers the same to a plain request (a peer that is
// not configured here).
void expectRefusedOrServed(const Answer& a, long plainStatus, const std::string& what) {
  SCOPED_TRACE(what);
  if (a.status >= 500 && a.status == plainStatus) return;
  EXPECT_LT(a.status, 500) << a.body;
  EXPECT_GE(a.status, 200) << a.body;
  if (a.status >= 400) {
    auto doc = json::ReadAll(a.body);
    ASSERT_TRUE(doc && doc->is_object()) << a.body;
    EXPECT_TRUE(doc->contains("code")) << a.body;
    EXPECT_EQ(doc->value("message", "").find("ERROR:"), std::string::npos) << "database text shown: " << a.body;
  }
}

TEST_F(HostileInputTest, OversizedHeadersAreRefusedOnEveryListener) {
  struct Case {
    std::size_t size;
    bool refused;  // 431
  };
  for (const auto& [name, address] : listeners_) {
    for (const Case& c : {Case{64 << 10, false}, Case{1 << 20, true}, Case{2 << 20, true}}) {
      for (std::string_view header : {"X-Qorvanta-Auth-Token", "X-Qorvanta-JWT", "X-Anything"}) {
        SCOPED_TRACE(fmt::format("{} {} bytes of {}", name, c.size, header));
        // Made before the connection opens: the listener's wait for the header starts with it.
        std::string request =
            frametest::RequestText("GET", "/health", {}, fmt::format("{}: {}\r\n", header, std::string(c.size, 'a')));
        frametest::Connection conn(address);
        ASSERT_TRUE(conn.Connected());
        auto sent = std::async(std::launch::async, [&] { return conn.Send(request); });
        auto a = conn.Read();
        sent.wait();
        ASSERT_TRUE(a.ok);
        if (c.refused) {
          EXPECT_EQ(a.status, 431);
        } else {
          // The health route needs no credentials: a header it does not read changes nothing; a
          // credential it cannot use is refused like any other; the proxy listener has no health.
          EXPECT_TRUE(a.status == 200 || a.status == 401 || a.status == 404) << a.status << " " << a.body;
        }
        if (a.status >= 400) {
          auto doc = json::ReadAll(a.body);
          ASSERT_TRUE(doc && doc->is_object()) << a.body;
        }
      }
    }
  }
  // A credential of 64 KiB on an authenticated route is refused, not failed.
  auto a = Send("GET", "http://" + listeners_[std::string(ListenerPublic)] + "/account/current", {},
                {"X-Qorvanta-Auth-Token: " + std::string(64 << 10, 'a')});
  EXPECT_EQ(a.status, 401) << a.body;
  EXPECT_EQ(Send("GET", "http://" + listeners_[std::string(ListenerPublic)] + "/health").status, 200);
  EXPECT_EQ(Fingerprint(), before_);
}

TEST_F(HostileInputTest, EveryDocumentedRouteRefusesHostileBodiesPathsAndQueries) {
  const auto operations = documentedOperations();
  const std::string deepArrays = nested(100000, false);
  const std::string deepObjects = nested(100000, true);
  const std::string nulTexts =
      R"({"name":"a\u0000b","description":"\u0000","email":"x\u0000@example.test","firstname":"\u0000",)"
      R"("lastname":"x","title":"\u0000","tags":["team:\u0000"],"\u0000":"key"})";
  const std::string badUTF8Texts = "{\"firstname\":\"a\xC3\x28\",\"description\":\"\xFF\xFE\"}";
  const std::vector<std::string> badQueries = {"f_email=%C3%28", "f_name=a%00b", "search=%FF%FE", "tag=team%3Aa%00-only",
                                               "%C3%28=1", "size=%00"};
  const std::vector<std::string> badSegments = {"%FF%FE", "team:a-only%C3%28", "team:a%00-only", "%2500"};
  std::set<std::string> reached;
  for (const auto& op : operations) {
    reached.insert(op.Where());
    for (const auto& listener : op.listeners) {
      const std::string where = fmt::format("{} on {}", op.Where(), listener);
      // A request without a hostile part must not write either: a deletion names nothing.
      const std::string path = op.With(op.method == "DELETE" ? "0" : "current");
      const long plain = On(listener, op.method, path).status;
      for (const auto& [body, kind] : {std::pair{&deepArrays, "deep arrays"}, std::pair{&deepObjects, "deep objects"},
                                       std::pair{&nulTexts, "NUL in JSON texts"},
                                       std::pair{&badUTF8Texts, "invalid UTF-8 in JSON texts"}})
        expectRefusedOrServed(On(listener, op.method, path, *body), plain, where + " " + kind);
      for (const auto& query : badQueries)
        expectRefusedOrServed(On(listener, op.method, path + "?" + query), plain, where + " query " + query);
      if (op.TakesSegment())
        for (const auto& segment : badSegments)
          expectRefusedOrServed(On(listener, op.method, op.With(segment)), plain, where + " path " + segment);
    }
  }
  // The walk reaches the resource routes that read paths, queries and bodies.
  for (std::string_view known : {"PUT /user/{id}", "PUT /account/{id}", "POST /account", "DELETE /tag/{tag}", "GET /user"})
    EXPECT_TRUE(reached.contains(std::string(known))) << known;

  EXPECT_EQ(Fingerprint(), before_);
  EXPECT_EQ(Send("GET", "http://" + listeners_[std::string(ListenerPublic)] + "/health").status, 200);
}

TEST_F(HostileInputTest, CallerMistakesAreNamedInvalidValues) {
  const std::string pub(ListenerPublic);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"PUT", "/user/current", R"({"firstname":"a\u0000b","lastname":"x","email":"super@example.test"})",
       "invalid JSON field \"firstname\": text holds a NUL byte"},
      {"PUT", "/account/current", R"({"description":"\u0000"})", "invalid JSON field \"description\": text holds a NUL byte"},
      {"DELETE", "/tag/%FF%FE", "", "invalid path: text is not valid UTF-8"},
      {"DELETE", "/tag/team:a-only%C3%28", "", "invalid path: text is not valid UTF-8"},
      {"DELETE", "/tag/team:a%00-only", "", "invalid path: text holds a NUL byte"},
      {"GET", "/user?f_email=%C3%28", "", "invalid query parameter \"f_email\": text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto a = On(pub, c.method, c.target, c.body);
    EXPECT_EQ(a.status, 400) << c.target << " " << a.body;
    auto doc = json::ReadAll(a.body);
    ASSERT_TRUE(doc) << a.body;
    EXPECT_EQ(doc->value("code", ""), "InvalidValue") << a.body;
    EXPECT_EQ(Message(a), c.message) << c.target;
  }
  auto deep = On(pub, "PUT", "/user/current", "[" + nested(100000, false) + "]");
  EXPECT_EQ(deep.status, 400) << deep.body;
  EXPECT_EQ(Message(deep), "unable to decode request JSON: invalid JSON: nested deeper than 512 levels");
  EXPECT_EQ(Side(fmt::format("SELECT count(*) FROM tag_codes WHERE account_id = {}", base_)), "1");
  EXPECT_EQ(Fingerprint(), before_);
}

TEST_F(HostileInputTest, AnswersLeaveTheDatabaseServersTextOfARefusedValueToTheLog) {
  auto sql = srv_->SQL();
  ASSERT_TRUE(sql);
  auto result = sql->ExecContext(request::Context(), "SELECT $1::integer", std::string("not a number"));
  ASSERT_FALSE(result);
  const std::string serverText = "invalid input syntax for type integer";
  ASSERT_NE(result.error().Text().find(serverText), std::string::npos) << result.error().Text();

  Request r = NewRequest("PUT", "/user/current");
  BufferedResponse w;
  srv_->RespondError(errors::Wrap(result.error(), errors::ErrDatabase, "unable to save user"), w, r);
  EXPECT_EQ(w.Status(), 500);
  auto doc = json::ReadAll(w.Body());
  ASSERT_TRUE(doc) << w.Body();
  EXPECT_EQ(doc->value("code", ""), "Database");
  EXPECT_EQ(doc->value("message", ""), "unable to save user");
  EXPECT_EQ(w.Body().find(serverText), std::string::npos) << w.Body();
  EXPECT_NE(w.Body().find("the database refused the value (SQLSTATE 22P02)"), std::string::npos) << w.Body();
}

}  // namespace
}  // namespace dravik::server
