// Hostile input against every listener and every route the dispatchers' own tables hold, through
// the whole chain with a real API token over the real PostgreSQL and memcached: oversized headers,
// deeply nested JSON, NUL bytes and invalid UTF-8 in paths, queries and JSON texts. Every answer is
// a 4xx JSON error or the route's normal answer, nothing is written, and the same process still
// answers GET /health.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <future>
#include <set>

#include "cache/keys.h"
#include "config/keys_server_routes.h"
#include "server/frame_fixture.h"
#include "server/route_table.h"
#include "server/store_routes_fixture.h"
#include "server/uuid.h"

namespace dravik::server {
namespace {

using testing_support::Answer;
using testing_support::Send;

class HostileInputTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    config::Set(config::keys::ProxyAddress, "127.0.0.2:0");
    user_ = base_;
    token_ = NewUUID();
    config::SetInteger(config::keys::SuperUserID, user_);
    db_->Exec(fmt::format(
        "INSERT INTO accounts (account_id, account_name, account_url, status) VALUES ({0}, 'a{0}', 'a{0}', 'active');"
        "INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on) VALUES"
        " ({1}, 'super{1}@example.test', 'Su', 'Per', 'h', true, now());"
        "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({1}, {0}, 1);"
        "INSERT INTO tag_codes (account_id, tag_category, tag_value) VALUES ({0}, 'team', 'a-only');"
        "INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token) VALUES"
        " ('{2}', {0}, 1, 'active', {1}, false);",
        base_, user_, token_));
    Start();
    for (auto name : {ListenerPublic, ListenerInternal, ListenerProxy}) {
      listeners_[std::string(name)] = srv_->ListenAddress(std::string(name));
      ASSERT_FALSE(listeners_[std::string(name)].empty()) << name;
    }
    // The first call records the caller's application name; nothing after it may write.
    ASSERT_EQ(Call("GET", "/account/current", token_).status, 200);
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

  // A 4xx answer must be the JSON error record; a route's normal answer passes; 5xx never, except
  // the "Development" answer of a route whose resource is not available yet.
  static void ExpectRefusedOrServed(const Answer& a, const Route& route, const std::string& what) {
    SCOPED_TRACE(what);
    if (a.status == 501 && route.Handle == nullptr) return;
    EXPECT_LT(a.status, 500) << a.body;
    EXPECT_GE(a.status, 200) << a.body;
    if (a.status >= 400) {
      auto doc = json::ReadAll(a.body);
      ASSERT_TRUE(doc && doc->is_object()) << a.body;
      EXPECT_TRUE(doc->contains("code")) << a.body;
      EXPECT_EQ(doc->value("message", "").find("ERROR:"), std::string::npos) << "database text shown: " << a.body;
    }
  }

  // The listeners whose routers reach the table.
  std::vector<std::string> ListenersOf(const RouteTable& table) const {
    if (table.Public) return {std::string(ListenerPublic), std::string(ListenerInternal)};
    return {std::string(ListenerInternal)};
  }

  // A path the route takes: the prefix of a pattern with the given segment after it.
  static std::string PathOf(const Route& route, std::string_view segment = "current") {
    std::string path(route.Path);
    if (path.ends_with('*')) {
      path.pop_back();
      path += segment;
    }
    return path;
  }

  int user_ = 0;
  std::string token_;
  std::map<std::string, std::string> listeners_;
  std::string before_;
};

std::string Nested(int depth, bool objects) {
  std::string text;
  text.reserve(static_cast<std::size_t>(depth) * 6);
  for (int i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += objects ? "{}" : "[]";
  text.append(static_cast<std::size_t>(depth), objects ? '}' : ']');
  return text;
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
        frametest::Connection conn(address);
        ASSERT_TRUE(conn.Connected());
        std::string request =
            frametest::RequestText("GET", "/health", {}, fmt::format("{}: {}\r\n", header, std::string(c.size, 'a')));
        auto sent = std::async(std::launch::async, [&] { return conn.Send(request); });
        auto a = conn.Read();
        sent.wait();
        ASSERT_TRUE(a.ok);
        if (c.refused) {
          EXPECT_EQ(a.status, 431);
        } else {
          // The health route needs no credentials: a header it does not read changes nothing; a
          // credential it cannot use is refused like any other.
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

TEST_F(HostileInputTest, EveryRouteRefusesHostileBodiesPathsAndQueries) {
  const auto tables = RouteTables();
  ASSERT_FALSE(tables.empty());
  const std::string deepArrays = Nested(100000, false);
  const std::string deepObjects = Nested(100000, true);
  const std::string nulTexts =
      R"({"name":"a\u0000b","description":"\u0000","email":"x\u0000@example.test","firstname":"\u0000",)"
      R"("lastname":"x","title":"\u0000","tags":["team:\u0000"],"\u0000":"key"})";
  const std::vector<std::string> badQueries = {"f_email=%C3%28", "f_name=a%00b", "search=%FF%FE", "tag=team%3Aa%00-only",
                                               "%C3%28=1"};
  const std::vector<std::string> badSegments = {"%FF%FE", "team:a-only%C3%28", "team:a%00-only", "%2500"};
  std::set<std::string> reached;
  for (const auto& table : tables) {
    for (const auto& route : table.Routes) {
      reached.insert(fmt::format("{} {}", route.Method, route.Path));
      for (const auto& listener : ListenersOf(table)) {
        const std::string where = fmt::format("{} {} {} on {}", table.Dispatcher, route.Method, route.Path, listener);
        const std::string path = PathOf(route);
        const std::string method(route.Method);
        ExpectRefusedOrServed(On(listener, method, path, deepArrays), route, where + " deep arrays");
        ExpectRefusedOrServed(On(listener, method, path, deepObjects), route, where + " deep objects");
        ExpectRefusedOrServed(On(listener, method, path, nulTexts), route, where + " NUL in JSON texts");
        for (const auto& query : badQueries)
          ExpectRefusedOrServed(On(listener, method, path + "?" + query), route, where + " query " + query);
        if (route.Path.ends_with('*'))
          for (const auto& segment : badSegments)
            ExpectRefusedOrServed(On(listener, method, PathOf(route, segment)), route, where + " path " + segment);
      }
    }
  }
  // The tables hold the served resources' routes.
  for (std::string_view known : {"PUT /user/*", "PUT /account/*", "POST /account", "DELETE /tag/*", "GET /user"})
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
      {"PUT", "/user/current", "[" + Nested(100000, false) + "]",
       "unable to decode request JSON: invalid JSON: nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    auto a = On(pub, c.method, c.target, c.body);
    EXPECT_EQ(a.status, 400) << c.target << " " << a.body;
    auto doc = json::ReadAll(a.body);
    ASSERT_TRUE(doc) << a.body;
    EXPECT_EQ(doc->value("code", ""), "InvalidValue") << a.body;
    EXPECT_EQ(Message(a), c.message) << c.target;
  }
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
