// Writes of one record racing each other through the whole chain, over the real PostgreSQL and
// memcached: two partial saves of one record at once must both land, a save beside a delete must
// end as one of the two serial orders would, and first saves at once of a row under a unique index
// must all succeed as one row. Each case sends its requests from threads released together.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <iostream>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/keys.h"
#include "server/frame_fixture.h"
#include "server/store_routes_fixture.h"
#include "support/token_user.h"

namespace dravik::server {
namespace {

using testing_support::Answer;

class ConcurrentWritesTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    account_ = base_;
    token_ = testsupport::SeedTokenUser(*db_, account_, 1);
    mainLog_ = frametest::MemoryLog(mainOut_, logger::LogError);
    Start();
  }
  void TearDown() override {
    Stop([](int id) { return std::vector<std::string>{cache::KeyUser(id)}; });
  }

  // Sends every request at once (as near as threads allow) and gives their answers in order.
  std::vector<Answer> AtOnce(const std::vector<std::array<std::string, 3>>& requests) {
    std::vector<Answer> answers(requests.size());
    std::barrier start(static_cast<std::ptrdiff_t>(requests.size()));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = Call(requests[i][0], requests[i][1], token_, requests[i][2]);
      });
    }
    for (auto& t : threads) t.join();
    return answers;
  }

  // The record's path from a create's answer.
  std::string Created(const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    auto body = Body(a);
    return body.is_object() && body.contains("_cid") ? body["_cid"].get<std::string>() : std::string();
  }
  std::string Post(const std::string& path, const std::string& body) { return Created(Call("POST", path, token_, body)); }

  bool LogHas(std::string_view text) const {
    for (const auto& line : mainOut_->Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  int account_ = 0;
  std::string token_;
  std::shared_ptr<frametest::MemoryWriter> mainOut_ = std::make_shared<frametest::MemoryWriter>();
};

// A record whose saves merge the body into the stored record, and two of its fields.
struct MergeCase {
  std::string name;
  // Makes the record; gives the path its saves and reads go to.
  std::function<std::string(ConcurrentWritesTest&)> make;
  std::string first, second;  // the fields the two saves change
  // The JSON value a field gets in a round; strings unless given.
  std::function<json::Value(const std::string& field, int round)> value = {};
  std::string method = "PUT";
};

json::Value textValue(const std::string& field, int round) { return fmt::format("{}-{}", field, round); }

TEST_F(ConcurrentWritesTest, TwoPartialSavesOfOneRecordBothLand) {
  const std::vector<MergeCase> cases = {
      {"user", [](auto&) { return std::string("/user/current"); }, "firstname", "lastname"},
      {"contact group", [](auto& t) { return t.Post("/contact_group", R"({"name":"cg"})"); }, "name",
       "aggregation_window",
       [](const std::string& field, int round) -> json::Value {
         if (field == "aggregation_window") return 60 + round;
         return textValue(field, round);
       }},
      {"graph", [](auto& t) { return t.Post("/graph", R"({"title":"g","datapoints":[{"search":"x"}]})"); }, "title",
       "description"},
      {"worksheet", [](auto& t) { return t.Post("/worksheet", R"({"title":"w"})"); }, "title", "description"},
      {"annotation",
       [](auto& t) { return t.Post("/annotation", R"({"title":"a","category":"ops","start":100,"stop":200})"); },
       "title", "description"},
      {"custom dashboard", [](auto& t) { return t.Post("/custom_dashboard", R"({"title":"d"})"); }, "title",
       "_is_private",
       [](const std::string& field, int round) -> json::Value {
         if (field == "_is_private") return round % 2 == 0;
         return textValue(field, round);
       }},
  };
  constexpr int kRounds = 40;
  std::map<std::string, int> lost;
  for (const auto& c : cases) {
    const std::string path = c.make(*this);
    ASSERT_FALSE(path.empty()) << c.name;
    const auto value = c.value ? c.value : textValue;
    for (int round = 0; round < kRounds; ++round) {
      json::Value a = json::Value::object(), b = json::Value::object();
      a[c.first] = value(c.first, round);
      b[c.second] = value(c.second, round);
      auto answers = AtOnce({{{c.method, path, a.dump()}}, {{c.method, path, b.dump()}}});
      EXPECT_EQ(answers[0].status, 200) << c.name << ": " << answers[0].body;
      EXPECT_EQ(answers[1].status, 200) << c.name << ": " << answers[1].body;
      if (answers[0].status != 200 || answers[1].status != 200) continue;
      auto read = Body(Call("GET", path, token_));
      if (read[c.first] != a[c.first] || read[c.second] != b[c.second]) ++lost[c.name];
    }
  }
  for (const auto& c : cases) {
    std::cout << c.name << ": lost a change in " << lost[c.name] << " of " << kRounds << " rounds\n";
    EXPECT_EQ(lost[c.name], 0) << c.name;
  }
  EXPECT_FALSE(LogHas("deadlock detected"));
}

// A record with a save and a delete; the serial outcomes of the save are its answer's status
// after the delete, beside 200 before it.
struct DeleteCase {
  std::string name;
  std::function<std::string(ConcurrentWritesTest&)> make;
  std::string save;                 // the body of the PUT
  std::set<long> after = {200};     // the PUT's statuses when it comes after the delete
};

TEST_F(ConcurrentWritesTest, ASaveBesideADeleteEndsAsOneOfTheSerialOrders) {
  const std::vector<DeleteCase> cases = {
      {"contact group", [](auto& t) { return t.Post("/contact_group", R"({"name":"cg"})"); }, R"({"name":"x"})"},
      {"graph", [](auto& t) { return t.Post("/graph", R"({"title":"g","datapoints":[{"search":"x"}]})"); },
       R"({"title":"x"})", {400}},
      {"worksheet", [](auto& t) { return t.Post("/worksheet", R"({"title":"w"})"); }, R"({"title":"x"})"},
      {"annotation",
       [](auto& t) { return t.Post("/annotation", R"({"title":"a","category":"ops","start":100,"stop":200})"); },
       R"({"title":"x"})", {400}},
      {"custom dashboard", [](auto& t) { return t.Post("/custom_dashboard", R"({"title":"d"})"); },
       R"({"title":"x"})"},
  };
  constexpr int kRounds = 30;
  for (const auto& c : cases) {
    std::map<long, int> statuses;
    for (int round = 0; round < kRounds; ++round) {
      const std::string path = c.make(*this);
      ASSERT_FALSE(path.empty()) << c.name;
      auto answers = AtOnce({{{"DELETE", path, ""}}, {{"PUT", path, c.save}}});
      EXPECT_EQ(answers[0].status, 200) << c.name << ": " << answers[0].body;
      ++statuses[answers[1].status];
      EXPECT_TRUE(answers[1].status == 200 || c.after.contains(answers[1].status))
          << c.name << ": " << answers[1].status << " " << answers[1].body;
    }
    std::string seen;
    for (const auto& [status, n] : statuses) seen += fmt::format(" {}x{}", n, status);
    std::cout << c.name << ":" << seen << "\n";
  }
  EXPECT_FALSE(LogHas("deadlock detected"));
}

// First saves at once of one row under a unique index.
TEST_F(ConcurrentWritesTest, FirstSavesAtOnceOfAUniqueRowAllSucceedAsOneRow) {
  struct Case {
    std::string name, path;
    std::function<std::string(const std::string& dashboard)> body;
    std::string rows;  // counts the rows for the user
  } cases[] = {
      {"user default", "/custom_dashboard/user_default",
       [](const std::string& d) {
         return fmt::format(R"({{"user":"/user/current","dashboard_uuid":"{}","dashboard_type":"custom"}})",
                            d.substr(std::string_view("/custom_dashboard/").size()));
       },
       "SELECT count(*) FROM dashboard_user_defaults WHERE user_id = {}"},
      {"user favorite", "/custom_dashboard/user_favorite",
       [](const std::string& d) { return fmt::format(R"({{"user":"/user/current","custom_dashboard":"{}"}})", d); },
       "SELECT count(*) FROM custom_dashboard_user_favorites WHERE user_id = {}"},
  };
  constexpr int kRounds = 3, kSaves = 8;
  for (const auto& c : cases) {
    int refused = 0;
    for (int round = 0; round < kRounds; ++round) {
      db_->Exec(fmt::format("DELETE FROM dashboard_user_defaults WHERE user_id = {0};"
                            "DELETE FROM custom_dashboard_user_favorites WHERE user_id = {0}",
                            account_));
      const std::string dashboard = Post("/custom_dashboard", R"({"title":"d"})");
      std::vector<std::array<std::string, 3>> saves(kSaves, {"POST", c.path, c.body(dashboard)});
      for (const auto& a : AtOnce(saves)) {
        if (a.status != 200) ++refused;
        EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
      }
      EXPECT_EQ(Side(fmt::format(fmt::runtime(c.rows), account_)), "1") << c.name;
    }
    std::cout << c.name << ": " << refused << " of " << kRounds * kSaves << " refused\n";
  }
}

}  // namespace
}  // namespace dravik::server
