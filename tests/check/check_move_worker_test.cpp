// Performing check moves over the real store and memcached with agents in memory: a move that
// lands, a failure recorded at each step that can fail, the worker draining a backlog past a
// failed move, no worker when moves are off, and a stop while an agent holds the move in hand.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bundle_fixture.h"
#include "config/keys_checks_email.h"
#include "config/keys_sql.h"

namespace dravik::check {
namespace {

using namespace std::chrono_literals;

// An agent whose check deletion waits until the caller gives up.
class StallingDelete final : public VantrelClient {
 public:
  explicit StallingDelete(std::shared_ptr<VantrelClient> inner) : in_(std::move(inner)) {}
  errors::Status TavoDeleteCheck(const request::Context& ctx, std::string_view, const Parts&) override {
    ctx.Sleep(60s);
    return std::unexpected(errors::Context(ctx).value_or(errors::New(errors::ErrClient, "stalled")));
  }
  errors::Status TavoDeleteFilter(const request::Context& c, std::string_view id, const Parts& e) override {
    return in_->TavoDeleteFilter(c, id, e);
  }
  errors::Result<vantrel::Check> TavoShowCheck(const request::Context& c, std::string_view u, const Parts& e) override {
    return in_->TavoShowCheck(c, u, e);
  }
  errors::Result<vantrel::Filterset> TavoShowFilter(const request::Context& c, std::string_view id,
                                                    const Parts& e) override {
    return in_->TavoShowFilter(c, id, e);
  }
  errors::Result<vantrel::Check> TavoSubmitCheck(const request::Context& c, std::string_view u, std::string_view d,
                                                 const Parts& e) override {
    return in_->TavoSubmitCheck(c, u, d, e);
  }
  errors::Result<vantrel::Filterset> TavoSubmitFilter(const request::Context& c, std::string_view n, std::string_view d,
                                                      const Parts& e) override {
    return in_->TavoSubmitFilter(c, n, d, e);
  }
  errors::Result<vantrel::Check> TavoTestCheck(const request::Context& c, std::string_view d, const Parts& e) override {
    return in_->TavoTestCheck(c, d, e);
  }
  void SetDebug(bool debug) override { in_->SetDebug(debug); }
  errors::Result<vantrel::Reverses> BrimcastShowReverse(const request::Context& c) override {
    return in_->BrimcastShowReverse(c);
  }

 private:
  std::shared_ptr<VantrelClient> in_;
};

class CheckMoveWorkerTest : public testing_check::BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    g1_ = AddGroup("g1", 1);
    g2_ = AddGroup("g2", 1);
    a1_ = Agent(g1_, "cn-1", "'10.0.0.1'");
    a2_ = Agent(g2_, "cn-2", "'10.0.0.2'");
    check_ = Place("web");
  }
  // A bundle placed on g1 through the save; gives its check's id.
  std::int32_t Place(const std::string& name) {
    auto cb = CheckBundle::FromJSON(json::Value::parse(fmt::format(
        R"({{"brokers":["/broker/{}"],"type":"http","target":"{}.example.com","display_name":"{}",)"
        R"("config":{{"url":"http://{}.example.com/"}},"metrics":[{{"name":"duration","type":"numeric","status":"active"}}]}})",
        g1_, name, name, name)));
    EXPECT_TRUE(cb.has_value());
    auto saved = svc_->SaveCheckBundle(Caller(1), *cb, false, false, false, {}, {});
    EXPECT_TRUE(saved.has_value()) << saved.error().Text();
    return std::stoi(Side(fmt::format("SELECT parent_check_id FROM check_bundles WHERE check_bundle_id = {}",
                                      saved->CID.substr(std::string("/check_bundle/").size()))));
  }
  void File(std::int32_t check, std::int32_t group) {
    CheckMove m{.Error = "", .CheckID = check, .NewBrokerCID = fmt::format("/broker/{}", group)};
    auto filed = svc_->SaveCheckMove(Caller(1), &m);
    ASSERT_TRUE(filed.has_value()) << filed.error().Text();
  }
  std::string Row(std::int32_t check) {
    return Side(fmt::format("SELECT coalesce(error, '<pending>') FROM check_tavo_move WHERE check_id = {} "
                            "UNION ALL SELECT '<none>' WHERE NOT EXISTS (SELECT 1 FROM check_tavo_move WHERE check_id = {})",
                            check, check));
  }
  std::string TavoOf(std::int32_t check) {
    return Side(fmt::format("SELECT tavo_id FROM checks WHERE check_id = {}", check));
  }
  request::Context Worker() const {
    return request::Context().WithValue(request::CtxKeyService, std::string("api"));
  }
  bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::int32_t g1_ = 0, g2_ = 0, a1_ = 0, a2_ = 0, check_ = 0;
};

TEST_F(CheckMoveWorkerTest, MovesTheCheckAndRemovesTheRow) {
  File(check_, g2_);
  agents_->failures.clear();
  const auto before = agents_->Calls().size();
  svc_->processCheckMoveBatch(Worker());
  EXPECT_EQ(Row(check_), "<none>");
  EXPECT_EQ(TavoOf(check_), std::to_string(a2_));
  auto calls = agents_->Calls();
  ASSERT_GT(calls.size(), before);
  EXPECT_EQ(calls[before].Op, "TavoDeleteCheck");
  EXPECT_EQ(calls[before].Addr, "https://10.0.0.1:43191");
  EXPECT_EQ(calls.back().Op, "TavoSubmitCheck");
  EXPECT_EQ(calls.back().Addr, "https://10.0.0.2:43191");
  EXPECT_EQ(Side(fmt::format("SELECT change_type FROM check_config_log WHERE check_id = {} ORDER BY "
                             "check_config_log_id DESC LIMIT 1",
                             check_)),
            "reactivation");
}

TEST_F(CheckMoveWorkerTest, EachFailureIsRecordedOnTheRow) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string recorded;
    bool deletedOnOldAgent;
  };
  const Case cases[] = {
      {"own broker", [&] { File(check_, g1_); }, "this check is already on the new broker", false},
      {"old agent refuses",
       [&] {
         File(check_, g2_);
         agents_->failures.emplace("TavoDeleteCheck", errors::New(errors::ErrServer, "boom"));
       },
       "unable to delete check from old broker", true},
      {"new broker without agent",
       [&] {
         File(check_, g2_);
         Side(fmt::format("UPDATE tavos SET status = 'inactive' WHERE tavo_id = {} RETURNING 1", a2_));
       },
       "unable to get tavo id for new broker", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side("DELETE FROM check_tavo_move WHERE check_id > 0 RETURNING 1");
    Side(fmt::format("UPDATE tavos SET status = 'active' WHERE tavo_id = {} RETURNING 1", a2_));
    agents_->failures.clear();
    c.arrange();
    const auto deletes = agents_->Count("TavoDeleteCheck");
    svc_->processCheckMoveBatch(Worker());
    EXPECT_EQ(Row(check_), c.recorded);
    EXPECT_EQ(agents_->Count("TavoDeleteCheck") > deletes, c.deletedOnOldAgent);
    EXPECT_EQ(TavoOf(check_), std::to_string(a1_));
  }
  Side("DELETE FROM check_tavo_move WHERE check_id > 0 RETURNING 1");
  Side(fmt::format("UPDATE tavos SET status = 'active' WHERE tavo_id = {} RETURNING 1", a2_));

  // Records that never reach the store's rows: the failure is recorded against the check they name.
  const std::pair<CheckMove, std::string> records[] = {
      {{.CID = "/check_move/" + std::to_string(check_), .Status = "In Progress"}, "missing new broker"},
      // The record itself does not convert, so the failure cannot be stored.
      {{.CheckID = check_, .NewBrokerCID = "/broker/x"}, "<pending>"},
  };
  for (const auto& [move, recorded] : records) {
    File(check_, g2_);
    auto st = svc_->ProcessCheckMove(Worker(), move);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Status, 400);
    EXPECT_EQ(Row(check_), recorded);
  }
  // Without a check id the failure cannot be stored: the row stays as it was.
  Side(fmt::format("UPDATE check_tavo_move SET error = 'in progress' WHERE check_id = {} RETURNING 1", check_));
  auto st = svc_->ProcessCheckMove(Worker(), CheckMove{.CID = "/check_move/x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Msg, "invalid check_move cid: /check_move/x");
  EXPECT_EQ(Row(check_), "in progress");
}

TEST_F(CheckMoveWorkerTest, WorkerDrainsABacklogPastAFailure) {
  config::Set(config::keys::DBMonitor, "20ms");
  auto second = Place("api");
  File(check_, g1_);  // fails: already there
  File(second, g2_);
  auto stop = svc_->LoadCheckMoves(Worker());
  EXPECT_TRUE(Eventually([&] { return Row(second) == "<none>"; }));
  EXPECT_EQ(Row(check_), "this check is already on the new broker");
  EXPECT_EQ(TavoOf(second), std::to_string(a2_));
  // Filed again, the move is taken by the next batch. The failed row goes first: reopening it in
  // place would let the worker take it before it names the new broker.
  Side(fmt::format("DELETE FROM check_tavo_move WHERE check_id = {} RETURNING 1", check_));
  File(check_, g2_);
  EXPECT_TRUE(Eventually([&] { return Row(check_) == "<none>"; }));
  stop();
  stop();  // a second call does nothing
}

TEST_F(CheckMoveWorkerTest, NothingRunsWithMovesOff) {
  config::Set(config::keys::DBMonitor, "10ms");
  config::Set(config::keys::CheckProcessMoves, "false");
  File(check_, g2_);
  auto stop = svc_->LoadCheckMoves(Worker());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Row(check_), "<pending>");
  stop();
  auto st = svc_->ProcessCheckMove(Worker(), CheckMove{.CheckID = check_});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Msg, "service not configured to process check moves");
  EXPECT_EQ(Row(check_), "<pending>");
}

TEST_F(CheckMoveWorkerTest, StopEndsAMoveInHand) {
  config::Set(config::keys::DBMonitor, "0s");
  auto inner = agents_->Factory();
  auto svc = std::make_shared<Service>(db::NewCheckDB(conn_), tags_, log_, cache_,
                                       [inner](std::string addr, std::shared_ptr<const vantrel::ClusterCNs> cns) {
                                         return std::make_shared<StallingDelete>(inner(std::move(addr), std::move(cns)));
                                       });
  File(check_, g2_);
  auto stop = svc->LoadCheckMoves(Worker());
  ASSERT_TRUE(Eventually([&] { return Row(check_) == "in progress"; }));
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  stop();
  // A move not ended by the stop would run its stalled delete's 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The failure could not be recorded in the ended context: the move stays in progress.
  EXPECT_EQ(Row(check_), "in progress");
  EXPECT_EQ(TavoOf(check_), std::to_string(a1_));
}

}  // namespace
}  // namespace dravik::check
