// Check moves: the lenient reader and the row conversions, the move store (saves keeping or
// clearing what they should, account scoping, the claim, concurrent claims, the list with its
// computed status) and filing a move through the service.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include <nlohmann/json.hpp>

#include "check/db/check_db.h"
#include "check/move.h"
#include "check/service.h"
#include "check_fixture.h"

namespace dravik::check {
namespace {

TEST(CheckMoveReader, LenientFields) {
  struct Case {
    std::string body;
    std::optional<std::int32_t> checkID;
    std::string cid, status;
  };
  // Numbers are cut toward zero, so 12.9 gives 12 and -3.7 gives -3. A missing "_cid" is built
  // from check_id, while a given one stays even when it disagrees. Without "_status" the error
  // text decides: empty or absent is Pending, "in progress" is In Progress, other text is Error. A
  // given "_status" wins over that.
  const Case cases[] = {
      {R"({"check_id": 12})", 12, "/check_move/12", "Pending"},
      {R"({"check_id": "12"})", 12, "/check_move/12", "Pending"},
      {R"({"check_id": "+12"})", 12, "/check_move/12", "Pending"},
      {R"({"check_id": 12.9})", 12, "/check_move/12", "Pending"},
      {R"({"check_id": -3.7})", -3, "/check_move/-3", "Pending"},
      {R"({"check_id": 7, "_cid": "/check_move/9"})", 7, "/check_move/9", "Pending"},
      {R"({"error": "boom", "other": [1]})", std::nullopt, "", "Error"},
      {R"({"_error": "in progress"})", std::nullopt, "", "In Progress"},
      {R"({"_error": ""})", std::nullopt, "", "Pending"},
      {R"({"_error": "boom", "_status": "Pending"})", std::nullopt, "", "Pending"},
  };
  for (const auto& c : cases) {
    auto m = CheckMove::FromJSON(json::Value::parse(c.body));
    ASSERT_TRUE(m) << c.body << " " << m.error().Text();
    EXPECT_EQ(m->CheckID, c.checkID) << c.body;
    EXPECT_EQ(m->CID, c.cid) << c.body;
    EXPECT_EQ(m->Status, c.status) << c.body;
  }
  auto full = CheckMove::FromJSON(json::Value::parse(R"({"new_broker":"/broker/4","_broker":"/broker/2","check_id":5})"));
  ASSERT_TRUE(full);
  // Compared as text, so the order of the keys is part of the expectation, as is leaving out
  // "_error" when there is none.
  EXPECT_EQ(json::Write(full->ToJSON()),
            R"({"_cid":"/check_move/5","_broker":"/broker/2","_status":"Pending","check_id":5,"new_broker":"/broker/4"})");
}

TEST(CheckMoveReader, Refusals) {
  // A field may be absent but not null. 2147483648 is one past the largest 32-bit value. Strings
  // are stricter than numbers: "12.5" is refused where the number 12.9 would be truncated.
  const std::pair<std::string, std::string> cases[] = {
      {R"([1])", "unable to decode check move value from JSON data"},
      {R"("x")", "unable to decode check move value from JSON data"},
      {R"({"check_id": null})", "unable to parse check_id value from JSON data"},
      {R"({"check_id": true})", "unable to parse check_id value from JSON data"},
      {R"({"check_id": 3e10})", "unable to parse check_id value from JSON data"},
      {R"({"check_id": 2147483648})", "unable to parse check_id value from JSON data"},
      {R"({"check_id": "12.5"})", "unable to parse check_id value from JSON string"},
      {R"({"check_id": "0x10"})", "unable to parse check_id value from JSON string"},
      {R"({"new_broker": 4})", "unable to parse new_broker value from JSON data"},
      {R"({"_error": null})", "unable to parse _error value from JSON data"},
      {R"({"_status": {}})", "unable to parse _status value from JSON data"},
  };
  for (const auto& [body, message] : cases) {
    auto m = CheckMove::FromJSON(json::Value::parse(body));
    ASSERT_FALSE(m) << body;
    EXPECT_EQ(m.error().Msg, message) << body;
    EXPECT_EQ(m.error().Status, 400) << body;
  }
}

TEST(CheckMoveReader, Conversions) {
  CheckMove m{.CID = "/check_move/7", .BrokerCID = "/broker/2", .Status = "Pending", .CheckID = 9,
              .NewBrokerCID = "/broker/3"};
  auto row = checkMoveToDB(m);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->CheckID, 7);  // the id of the "_cid" wins
  EXPECT_EQ(row->BrokerID, 2);
  EXPECT_EQ(row->NewBrokerID, 3);
  // An empty new broker is refused here, unlike one left unset, which the service test carries on
  // to broker selection as 0.
  const std::pair<CheckMove, std::string> bad[] = {
      {{.CID = "/check_move/x"}, "invalid check_move cid: /check_move/x"},
      {{.BrokerCID = "/broker/two"}, "invalid check_move broker_cid: /broker/two"},
      {{.NewBrokerCID = ""}, "invalid check_move new_broker: "},
  };
  for (const auto& [move, message] : bad) {
    auto r = checkMoveToDB(move);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Msg, message);
  }
  // Broker 0 is written as an empty string, not as "/broker/0".
  auto back = checkMoveFromDB({.CheckID = 4, .BrokerID = 0, .NewBrokerID = 6, .Error = "x", .Status = "Error"});
  EXPECT_EQ(json::Write(back.ToJSON()),
            R"({"_cid":"/check_move/4","_broker":"","_error":"x","_status":"Error","check_id":4,"new_broker":"/broker/6"})");
}

// Two broker groups with one agent apiece. Both checks start on the "from" agent; check_ belongs
// to account 1 and foreign_ to account 2, which is what the scoping tests rely on.
class CheckMoveStoreTest : public testing_check::CheckTest {
 protected:
  void SetUp() override {
    // The base must be set up first because the store is built on its conn_; after that, agents
    // need their group's id and checks need their agent's id.
    CheckTest::SetUp();
    store_ = db::NewCheckDB(conn_);
    from_ = AddGroup("from", 1);
    to_ = AddGroup("to", 1);
    fromTavo_ = AddTavo(from_, "from-1", "10.0.0.1", 43191);
    toTavo_ = AddTavo(to_, "to-1", "10.0.0.2", 43191);
    check_ = AddCheck(fromTavo_, 1, "http", "");
    foreign_ = AddCheck(fromTavo_, 2, "http", "");
  }
  // Names agents but no brokers, since the store works those out. Leaving out the error means
  // "nothing said about it", which differs from passing an empty text.
  db::CheckMove Row(std::int32_t check, std::optional<std::string> error = std::nullopt) const {
    return {.CheckID = check, .FromTavoID = fromTavo_, .ToTavoID = toTavo_, .Error = std::move(error)};
  }
  std::shared_ptr<db::CheckDB> store_;
  std::int32_t from_ = 0, to_ = 0, fromTavo_ = 0, toTavo_ = 0;
  Added check_{}, foreign_{};
};

TEST_F(CheckMoveStoreTest, SaveKeepsOrClears) {
  auto row = Row(check_.check, "earlier failure");
  auto saved = store_->SaveCheckMove(Caller(1), nullptr, &row);
  ASSERT_TRUE(saved) << saved.error().Text();
  // The row named agents only, so the two broker ids were derived from the groups those agents
  // belong to.
  EXPECT_EQ(saved->BrokerID, from_);
  EXPECT_EQ(saved->NewBrokerID, to_);
  EXPECT_EQ(saved->Status, "Error");

  db::CheckMove keep{.CheckID = check_.check};  // agents 0, no error text
  // Saving over an existing row merges: agent 0 and an unset error keep the stored values.
  saved = store_->SaveCheckMove(Caller(1), nullptr, &keep);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->FromTavoID, fromTavo_);
  EXPECT_EQ(saved->ToTavoID, toTavo_);
  EXPECT_EQ(saved->Error, "earlier failure");

  // An empty error text, unlike an unset one, wipes the stored failure, and the status falls back
  // to Pending.
  db::CheckMove clear{.CheckID = check_.check, .Error = ""};
  saved = store_->SaveCheckMove(Caller(1), nullptr, &clear);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->Error);
  EXPECT_EQ(saved->Status, "Pending");

  // There is no earlier row for this check, so the missing target agent has nothing to fall back
  // on. Account 2 owns the check, which rules out scoping as the cause.
  db::CheckMove invalid{.CheckID = foreign_.check, .FromTavoID = fromTavo_};
  EXPECT_EQ(store_->SaveCheckMove(Caller(2), nullptr, &invalid).error().Msg, "invalid check_move to_tavo_id: 0");
  EXPECT_EQ(store_->SaveCheckMove(Caller(1), nullptr, nullptr).error().Msg, "invalid check_move check_move: <nil>");
}

TEST_F(CheckMoveStoreTest, AccountScoping) {
  auto row = Row(foreign_.check);
  auto saved = store_->SaveCheckMove(Caller(1), nullptr, &row);
  ASSERT_FALSE(saved);
  // Another account's check is reported as not found rather than forbidden, and the count below
  // shows that no row was written.
  EXPECT_EQ(saved.error().Msg, "check not found");
  EXPECT_EQ(Side("SELECT count(*) FROM check_tavo_move"), "0");

  ASSERT_TRUE(store_->SaveCheckMove(Caller(2), nullptr, &row));
  EXPECT_EQ(store_->GetCheckMoveByID(Caller(1), nullptr, foreign_.check).error().Msg, "check move not found");
  EXPECT_EQ(store_->DeleteCheckMove(Caller(1), nullptr, foreign_.check).error().Msg, "check move not found");
  // Deleting gives the number of rows removed; value_or(0) turns an error into a plain mismatch
  // instead of reading a value that is not there.
  EXPECT_EQ(store_->DeleteCheckMove(Caller(2), nullptr, foreign_.check).value_or(0), 1);
  EXPECT_EQ(store_->DeleteCheckMove(Caller(2), nullptr, foreign_.check).error().Status, 404);
  // Listing needs a caller with an account, whereas the claim in the next test runs with an empty
  // context.
  EXPECT_EQ(store_->GetCheckMoves(request::Context(), nullptr, std::nullopt).error().Status, 403);
}

TEST_F(CheckMoveStoreTest, ClaimTakesEachPendingRowOnce) {
  // An empty queue is an error with this message, not an empty success; the claimers below use it
  // as their signal to finish.
  EXPECT_EQ(store_->GetPendingCheckMove(request::Context(), nullptr).error().Msg, "check move not found");
  std::vector<std::int32_t> checks;
  for (int i = 0; i < 12; ++i) {
    auto c = AddCheck(fromTavo_, 1, "http", "").check;
    auto row = Row(c);
    ASSERT_TRUE(store_->SaveCheckMove(Caller(1), nullptr, &row));
    checks.push_back(c);
  }
  // A row that already holds a failure must be passed over by the claim; its text is checked again
  // at the end.
  auto failed = Row(check_.check, "failed");
  ASSERT_TRUE(store_->SaveCheckMove(Caller(1), nullptr, &failed));

  // Four claimers on their own connections race for the twelve pending rows.
  std::vector<std::future<std::vector<db::CheckMove>>> claimers;
  for (int i = 0; i < 4; ++i) {
    claimers.push_back(std::async(std::launch::async, [this] {
      auto store = db::NewCheckDB(conn_);
      std::vector<db::CheckMove> got;
      while (true) {
        auto m = store->GetPendingCheckMove(request::Context(), nullptr);
        // Leaving on any error, expected or not, keeps a broken claim from looping for ever.
        // EXPECT is needed because a failing ASSERT returns void, which does not compile in a
        // lambda returning a vector.
        if (!m) {
          EXPECT_EQ(m.error().Msg, "check move not found");
          return got;
        }
        got.push_back(*m);
      }
    }));
  }
  // A multiset keeps duplicates, so a row claimed twice makes the comparison fail; a plain set
  // would hide it.
  std::multiset<std::int32_t> claimed;
  for (auto& f : claimers) {
    for (const auto& m : f.get()) {
      claimed.insert(m.CheckID);
      EXPECT_EQ(m.Status, "In Progress");
      // The claim marks the row by storing 'in progress' in its error column, but the record
      // handed out shows that as a status and leaves the error unset.
      EXPECT_FALSE(m.Error);
      EXPECT_EQ(m.NewBrokerID, to_);
    }
  }
  EXPECT_EQ(claimed, std::multiset<std::int32_t>(checks.begin(), checks.end()));
  EXPECT_EQ(Side("SELECT count(*) FROM check_tavo_move WHERE error = 'in progress'"), "12");
  EXPECT_EQ(Side(fmt::format("SELECT error FROM check_tavo_move WHERE check_id = {}", check_.check)), "failed");
}

TEST_F(CheckMoveStoreTest, ListSearchesTheComputedStatus) {
  auto pending = Row(check_.check);
  ASSERT_TRUE(store_->SaveCheckMove(Caller(1), nullptr, &pending));
  auto other = AddCheck(fromTavo_, 1, "http", "").check;
  auto failed = Row(other, "boom");
  ASSERT_TRUE(store_->SaveCheckMove(Caller(1), nullptr, &failed));
  // Account 2's move is there to be left out: the lists below are read as account 1 and must not
  // contain it.
  auto foreign = Row(foreign_.check);
  ASSERT_TRUE(store_->SaveCheckMove(Caller(2), nullptr, &foreign));

  // Runs one query string as account 1 and gives the check ids in the order returned, together
  // with the flag for more rows.
  auto list = [&](std::string_view query) {
    auto req = sqldb::ParseQueryRequest(query);
    EXPECT_TRUE(req);
    auto got = store_->GetCheckMoves(Caller(1), nullptr, *req);
    EXPECT_TRUE(got) << got.error().Text();
    std::vector<std::int32_t> ids;
    for (const auto& m : got->Moves) ids.push_back(m.CheckID);
    return std::make_pair(ids, got->More);
  };
  EXPECT_EQ(list("order=check_id").first, (std::vector<std::int32_t>{check_.check, other}));
  // Filters are "f_" plus the field name, hence the double underscore for "_status"; the next line
  // shows that the name without its own underscore works too.
  EXPECT_EQ(list("f__status=Error").first, std::vector<std::int32_t>{other});
  EXPECT_EQ(list("f_status=Pending").first, std::vector<std::int32_t>{check_.check});
  // Sorted on the status text, where "Error" comes before "Pending", so the failed move leads
  // although its check was added later.
  EXPECT_EQ(list("order=_status&dir=asc").first, (std::vector<std::int32_t>{other, check_.check}));
  // The filter takes the broker in its "/broker/N" form, and both of account 1's moves go to the
  // same one.
  EXPECT_EQ(list(fmt::format("f_new_broker=/broker/{}", to_)).first.size(), 2u);
  EXPECT_EQ(list("size=1"), std::make_pair(std::vector<std::int32_t>{list("").first.front()}, false));
  EXPECT_TRUE(list("size=2&order=check_id").second == false);
  // The query parses; it is the store that refuses a field it does not know.
  EXPECT_EQ(store_->GetCheckMoves(Caller(1), nullptr, *sqldb::ParseQueryRequest("f_nope=1")).error().Status, 400);
}

TEST_F(CheckMoveStoreTest, BrokersOfABundle) {
  auto second = AddCheck(fromTavo_, 1, "http", "", false).check;
  // Puts the second check into the first one's bundle, so that the bundle holds two checks on the
  // same agent.
  Side(fmt::format("UPDATE checks SET check_bundle_id = {} WHERE check_id = {} RETURNING 1", check_.bundle, second));
  auto brokers = store_->GetBrokersInCheckBundle(request::Context(), nullptr, check_.bundle);
  ASSERT_TRUE(brokers) << brokers.error().Text();
  // One entry per check, without removing duplicates: two checks on one broker list it twice.
  EXPECT_EQ(*brokers, (std::vector<std::int32_t>{from_, from_}));
  // An unknown bundle is an empty list, not an error. The fallback of {9} makes an error differ
  // from the expected empty list.
  EXPECT_EQ(store_->GetBrokersInCheckBundle(request::Context(), nullptr, 999999).value_or(std::vector<std::int32_t>{9}),
            std::vector<std::int32_t>{});
}

// Adds a service over the same connection and a brimcast linked to the destination agent alone.
class CheckMoveServiceTest : public CheckMoveStoreTest {
 protected:
  void SetUp() override {
    CheckMoveStoreTest::SetUp();
    // Inserted from parent to child: group, brimcast, then the link to the agent. Each step picks
    // its parent by lowest id, so rows added earlier to these tables would be linked instead.
    Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id");
    Side("INSERT INTO brimcasts (brimcast_group_id, cn, host, port, external_host, external_port) VALUES "
         "((SELECT min(brimcast_group_id) FROM brimcast_groups), 'agg', '10.9.0.1', 43191, 'agg', 443) RETURNING 1");
    Side(fmt::format("INSERT INTO tavo_brimcast (brimcast_id, tavo_id) SELECT min(brimcast_id), {} FROM brimcasts "
                     "RETURNING 1", toTavo_));
    svc_ = NewService(nullptr, conn_, std::make_shared<testing_check::RecordingLumbra>(), nullptr, nullptr);
  }
  std::shared_ptr<Service> svc_;
};

TEST_F(CheckMoveServiceTest, FilingChoosesTheAgents) {
  // The body claims a status of Error and broker 77. Neither survives filing: the reply shows
  // Pending and the broker the check is really on.
  auto filed = CheckMove::FromJSON(json::Value::parse(fmt::format(R"({{"check_id":"{}","new_broker":"/broker/{}",
      "_status":"Error","_broker":"/broker/77"}})", check_.check, to_)));
  ASSERT_TRUE(filed);
  // In the store an empty error asks for clearing, while an unset one would keep an earlier
  // failure.
  filed->Error = "";
  auto saved = svc_->SaveCheckMove(Caller(1), &*filed);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(json::Write(saved->ToJSON()),
            fmt::format(R"({{"_cid":"/check_move/{0}","_broker":"/broker/{1}","_status":"Pending","check_id":{0},)"
                        R"("new_broker":"/broker/{2}"}})",
                        check_.check, from_, to_));
  // The request named just a broker; the service chose the agent within it.
  EXPECT_EQ(Side("SELECT to_tavo_id FROM check_tavo_move"), std::to_string(toTavo_));

  // Broker 0 has no agent: refused, nothing changed.
  CheckMove noBroker{.CheckID = check_.check};
  auto refused = svc_->SaveCheckMove(Caller(1), &noBroker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg, "invalid broker selection: 0");
  EXPECT_EQ(svc_->SaveCheckMove(Caller(1), nullptr).error().Msg, "check move cannot be nil");
  // The same move that was accepted above, so the refusal comes from the read permission alone.
  EXPECT_EQ(svc_->SaveCheckMove(Caller(1, request::PermRead), &*filed).error().Status, 403);
  // The broker is a valid choice, which leaves the check's owner, account 2, as the reason for the
  // 404.
  CheckMove foreign{.CheckID = foreign_.check, .NewBrokerCID = "/broker/" + std::to_string(to_)};
  EXPECT_EQ(svc_->SaveCheckMove(Caller(1), &foreign).error().Status, 404);

  EXPECT_EQ(svc_->GetCheckMoveByID(Caller(1), 0).error().Msg, "invalid id: 0");
  // Still one row after the refused saves, so none of them left a move behind.
  EXPECT_EQ(svc_->GetCheckMoves(Caller(1), "")->List.size(), 1u);
  EXPECT_EQ(svc_->DeleteCheckMove(Caller(1), check_.check).value_or(0), 1);
  EXPECT_EQ(svc_->DeleteCheckMove(Caller(1), check_.check).error().Msg, "check move not found");
}

}  // namespace
}  // namespace dravik::check
