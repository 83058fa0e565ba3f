// The check routes through the public listener, the chain and real API tokens: the list, the
// module counts, a check by id or by any form of its UUID, the id errors, other methods, another
// account's check, and the service refused while there is no time-series gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "no_tags_gateway.h"
#include "server/store_routes_fixture.h"
#include "support/token_user.h"

namespace dravik::server {
namespace {

using testing_support::Answer;
using testing_support::NoTagsGateway;

class CheckRoutesTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    account_ = base_;
    other_ = base_ + 1;
    // Comes last because the seeding reads both account numbers.
    Seed();
  }
  void TearDown() override {
    newLumbraClient = saved_;
    Stop([](int) { return std::vector<std::string>{}; });
  }
  void StartWithGateway() {
    // Set before Start, whose hook connects the gateway through this factory.
    newLumbraClient = [](Server&) -> std::shared_ptr<LumbraGateway> { return std::make_shared<NoTagsGateway>(); };
    Start([](Server& s) { ASSERT_TRUE(s.ConnectLumbra()); });
  }

  void Seed() {
    token_ = testsupport::SeedTokenUser(*db_, account_, 2);
    otherToken_ = testsupport::SeedTokenUser(*db_, other_, 2, "b");
    group_ = std::stoi(Side("INSERT INTO tavo_groups (name, active) VALUES ('public', true) RETURNING tavo_group_id"));
    // The agent has an external host but an external port of 0. The reverse URL in the first test
    // uses the external host with port 43191, so 0 means falling back to the agent's own port.
    int tavo = std::stoi(Side(fmt::format(
        "INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port, external_host, external_port) VALUES "
        "({}, 'a', 'cn-{}', 'active', '10.0.0.1', 43191, '2001:db8::5', 0) RETURNING tavo_id",
        group_, base_)));
    // Inserts a check with its bundle and returns the check's id and UUID. The bundle refers to
    // the check and the check to the bundle, hence insert, insert, update. The secret key "k" in
    // the definition reappears after the "#" of the reverse URL.
    auto add = [&](int account, const std::string& module, bool active) {
      int check = std::stoi(Side(fmt::format(
          "INSERT INTO checks (tavo_id, account_id, check_module, target, active, current_definition) VALUES "
          "({}, {}, '{}', 'example.com', {}, '<check><config><secret_key>k</secret_key></config></check>') "
          "RETURNING check_id",
          tavo, account, module, active)));
      int bundle = std::stoi(Side(fmt::format(
          "INSERT INTO check_bundles (display_name, parent_check_id, status) VALUES ('b', {}, 'active') "
          "RETURNING check_bundle_id",
          check)));
      Side(fmt::format("UPDATE checks SET check_bundle_id = {} WHERE check_id = {} RETURNING check_id", bundle, check));
      // The UUID is assigned by the database, so it is read back after the insert.
      return std::make_pair(check, Side(fmt::format("SELECT check_uuid FROM checks WHERE check_id = {}", check)));
    };
    // An active and an inactive check of the same module separate the filters and counts that look
    // at the active state from those that do not.
    web_ = add(account_, "http", true);
    idle_ = add(account_, "http", false);
    foreign_ = add(other_, "dns", true);
  }

  int account_ = 0, other_ = 0, group_ = 0;
  std::string token_, otherToken_;
  // Each pair is the check id and its UUID.
  std::pair<int, std::string> web_, idle_, foreign_;
  LumbraClientFactory saved_ = newLumbraClient;
};

TEST_F(CheckRoutesTest, ListCountsAndOneCheckByIDOrAnyUUIDForm) {
  StartWithGateway();
  // The account has two checks, so a page of one leaves one out, and still no more-items header is
  // expected here.
  auto list = Call("GET", "/check?size=1", token_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Header("x-qorvanta-more-items"), "");
  auto all = Call("GET", "/check/", token_);
  ASSERT_EQ(all.status, 200) << all.body;
  auto body = Body(all);
  // The inactive check is listed, the other account's is not.
  ASSERT_EQ(body.size(), 2u);
  for (const auto& c : body) {
    EXPECT_EQ(c["_broker"], fmt::format("/broker/{}", group_));
    EXPECT_TRUE(c["_details"].is_null());
  }
  // The filter leaves only the active check, so the first item is known without relying on the
  // list's order.
  auto two = Call("GET", "/check?size=1&f__active=true", token_);
  EXPECT_EQ(Body(two).at(0)["_cid"], fmt::format("/check/{}", web_.first));

  auto counts = Call("GET", "/check/library", token_);
  ASSERT_EQ(counts.status, 200) << counts.body;
  // The account has two "http" checks but the count is 1: the inactive one is left out, as is the
  // other account's "dns".
  EXPECT_EQ(counts.body, "[{\"check_module\":\"http\",\"count\":1}]\n");

  std::string upper = web_.second;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The UUID without its hyphens, 32 hex digits.
  std::string hex = web_.second;
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  // The numeric id and five spellings of the UUID: as stored, upper case, in braces, with an
  // upper-case URN prefix, and bare hex.
  for (std::string rest : {std::to_string(web_.first), web_.second, upper, "{" + web_.second + "}",
                           "URN:UUID:" + web_.second, hex}) {
    auto one = Call("GET", "/check/" + rest, token_);
    ASSERT_EQ(one.status, 200) << rest << ": " << one.body;
    auto c = Body(one);
    // Whatever spelling was asked for, the answer carries the UUID as stored.
    EXPECT_EQ(c["_check_uuid"], web_.second) << rest;
    // The agent's external IPv6 host with its own port, written bare.
    EXPECT_EQ(c["_reverse_url"], "plix_reverse://2001:db8::5:43191/check/" + web_.second + "#k") << rest;
  }
}

TEST_F(CheckRoutesTest, IDErrorsOtherMethodsAndOtherAccounts) {
  StartWithGateway();
  // Text that is neither a positive 32-bit number nor a UUID is a bad request, not a missing
  // check. 2147483648 is one above the largest id.
  for (std::string rest : {"0", "-1", "2147483648", "library/x", "nouuid", "current"}) {
    auto bad = Call("GET", "/check/" + rest, token_);
    EXPECT_EQ(bad.status, 400) << rest;
    EXPECT_EQ(Message(bad), "invalid id value " + rest) << rest;
  }
  for (std::string method : {"POST", "PUT", "DELETE"}) {
    EXPECT_EQ(Call(method, "/check", token_).status, 404) << method;
    EXPECT_EQ(Call(method, fmt::format("/check/{}", web_.first), token_).status, 404) << method;
  }
  EXPECT_EQ(Call("GET", "/checks", token_).status, 404);
  // Another account's check gives the ordinary not-found answer, by id and by UUID alike, so the
  // answer does not reveal that it exists.
  for (std::string rest : {std::to_string(foreign_.first), foreign_.second}) {
    auto hidden = Call("GET", "/check/" + rest, token_);
    EXPECT_EQ(hidden.status, 404) << rest;
    EXPECT_EQ(Message(hidden), "check not found") << rest;
  }
  // The owner's token does get it, which shows that the 404 above comes from the account and not
  // from a faulty row.
  auto own = Call("GET", "/check/" + foreign_.second, otherToken_);
  EXPECT_EQ(own.status, 200) << own.body;
}

// Moves: filing with a text check id, the path's id winning on PUT, the list's page of one, the
// error text kept by a PUT without one, cancelling twice, and another account's move.
TEST_F(CheckRoutesTest, CheckMoves) {
  StartWithGateway();
  Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id");
  // The max subqueries here and in the next insert pick the newest rows, so the ids need not be
  // carried through the test.
  Side("INSERT INTO brimcasts (brimcast_group_id, cn, host, port, external_host, external_port) VALUES "
       "((SELECT max(brimcast_group_id) FROM brimcast_groups), 'agg', '10.9.0.1', 43191, 'agg', 443) RETURNING 1");
  Side("INSERT INTO tavo_brimcast (brimcast_id, tavo_id) SELECT max(brimcast_id), max(tavo_id) FROM brimcasts, tavos "
       "RETURNING 1");
  const std::string broker = fmt::format("/broker/{}", group_);
  // The check id is sent as text and a status is supplied. The answer gives the id as a number and
  // "Pending", so the caller's status is not taken over.
  auto filed = Call("POST", "/check_move",
                    token_, fmt::format(R"({{"check_id":"{}","new_broker":"{}","_status":"Error"}})", web_.first, broker));
  ASSERT_EQ(filed.status, 200) << filed.body;
  // The move's "_cid" contains the check's id: a move is addressed by the check it moves. The
  // doubled braces are literal ones after formatting.
  EXPECT_EQ(filed.body, fmt::format(R"({{"_cid":"/check_move/{0}","_broker":"{1}","_status":"Pending",)"
                                    R"("check_id":{0},"new_broker":"{1}"}})"
                                    "\n",
                                    web_.first, broker));
  // Writes an error directly into the row, so that the PUT below has one to keep.
  Side(fmt::format("UPDATE check_tavo_move SET error = 'unable to get check' WHERE check_id = {} RETURNING 1",
                   web_.first));
  // The body names the inactive check, but the path's check is the one updated.
  auto put = Call("PUT", fmt::format("/check_move/{}", web_.first), token_,
                  fmt::format(R"({{"check_id":{},"new_broker":"{}"}})", idle_.first, broker));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Body(put)["_error"], "unable to get check");
  // The kept error text also makes the status "Error" instead of "Pending".
  EXPECT_EQ(Body(put)["_status"], "Error");
  // A second move, for the inactive check, so that the page of one has something to leave out.
  ASSERT_EQ(Call("POST", "/check_move/", token_, fmt::format(R"({{"check_id":{},"new_broker":"{}"}})", idle_.first,
                                                               broker)).status, 200);

  auto page = Call("GET", "/check_move?size=1", token_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(Body(page).size(), 1u);
  EXPECT_EQ(page.Header("x-qorvanta-more-items"), "");
  // Only the first move has an error; the second is not matched.
  auto all = Call("GET", "/check_move/?f__status=Error", token_);
  ASSERT_EQ(Body(all).size(), 1u);
  // For the other account the list is empty and the single move is not found, although the same
  // path answers 200 for its owner.
  EXPECT_EQ(Body(Call("GET", "/check_move", otherToken_)).size(), 0u);
  EXPECT_EQ(Call("GET", fmt::format("/check_move/{}", web_.first), otherToken_).status, 404);
  EXPECT_EQ(Call("GET", fmt::format("/check_move/{}", web_.first), token_).status, 200);

  struct Refusal {
    std::string method, path, body;
    int status;
    std::string message;
  };
  // A missing "new_broker" is refused as broker 0. A move for the other account's check is 404,
  // like reading that check. PUT and DELETE need an id in the path, and PATCH has no route. Rows
  // with an empty message check the status only.
  const Refusal refusals[] = {
      {"GET", "/check_move/0", "", 400, "invalid id value 0"},
      {"DELETE", "/check_move/current", "", 400, "invalid id value current"},
      {"POST", "/check_move", "null", 400, "check move cannot be nil"},
      {"POST", "/check_move", R"({"check_id":null})", 400, "unable to parse check_id value from JSON data"},
      {"POST", "/check_move", R"({"check_id":1,"_broker":"/broker/x"})", 400, "invalid check_move broker_cid: /broker/x"},
      {"POST", "/check_move", fmt::format(R"({{"check_id":{}}})", web_.first), 400, "invalid broker selection: 0"},
      {"POST", "/check_move", fmt::format(R"({{"check_id":{},"new_broker":"{}"}})", foreign_.first, broker), 404, ""},
      {"PUT", "/check_move", "{}", 404, ""},
      {"DELETE", "/check_move", "", 404, ""},
      {"PATCH", "/check_move/1", "{}", 404, ""},
  };
  for (const auto& r : refusals) {
    auto a = Call(r.method, r.path, token_, r.body);
    EXPECT_EQ(a.status, r.status) << r.method << " " << r.path << " " << r.body << ": " << a.body;
    if (!r.message.empty()) {
      EXPECT_EQ(Message(a), r.message) << r.path << " " << r.body;
    }
  }

  auto removed = Call("DELETE", fmt::format("/check_move/{}", web_.first), token_);
  ASSERT_EQ(removed.status, 200) << removed.body;
  // The newline is a separate literal because a raw string would keep the backslash as text.
  EXPECT_EQ(removed.body,
            fmt::format(R"({{"id":{},"message":"check move deleted","number":1,"type":"delete"}})" "\n", web_.first));
  // The first delete removed the move, so repeating it is reported as not found rather than as
  // zero deleted.
  auto again = Call("DELETE", fmt::format("/check_move/{}", web_.first), token_);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Message(again), "check move not found");
}

// Starts without connecting a gateway, so the service is refused even though the seeded token and
// checks are in place.
TEST_F(CheckRoutesTest, NoGatewayNoService) {
  Start();
  auto refused = Call("GET", "/check", token_);
  EXPECT_EQ(refused.status, 503) << refused.body;
}

}  // namespace
}  // namespace dravik::server
