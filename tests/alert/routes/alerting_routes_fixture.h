// The server of the alerting route suites: account A with a writer (role Normal) and a reader
// (Read Only), account B with a stranger, one API token each, and alerts put straight into the
// tables.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cache/cache.h"
#include "server/store_routes_fixture.h"
#include "toolkit/uuid.h"

namespace dravik::server::testing_alerting_routes {

inline std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class AlertingRoutesTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    account_ = base_;
    other_ = base_ + 1;
    writer_ = base_;
    reader_ = base_ + 1;
    stranger_ = base_ + 2;
    for (auto* t : {&writerToken_, &readerToken_, &strangerToken_}) *t = toolkit::NewUUID();
    db_->Exec(fmt::format(
        "INSERT INTO accounts (account_id, account_name, account_url, status) VALUES ({0}, 'a{0}', 'a{0}', 'active'),"
        " ({1}, 'b{1}', 'b{1}', 'active');"
        "INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on) VALUES"
        " ({2}, 'w{2}@example.test', 'W', 'R', 'h', true, now()), ({3}, 'r{3}@example.test', 'R', 'D', 'h', true, now()),"
        " ({4}, 's{4}@example.test', 'S', 'T', 'h', true, now());"
        "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES ({2}, {0}, 2), ({3}, {0}, 3), ({4}, {1}, 2);"
        "INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token) VALUES"
        " ('{5}', {0}, 2, 'active', {2}, false), ('{6}', {0}, 3, 'active', {3}, false),"
        " ('{7}', {1}, 2, 'active', {4}, false);",
        account_, other_, writer_, reader_, stranger_, writerToken_, readerToken_, strangerToken_));
  }
  void TearDown() override { Stop([](int) { return std::vector<std::string>{}; }); }

  // An active alert of the account that occurred a minute ago; gives its id.
  int AddCase(int account, int priority = 1) {
    return std::stoi(Side(fmt::format(
        "INSERT INTO cases (account_id, occurred_on, priority) VALUES ({}, now() - interval '1 minute', {}) "
        "RETURNING case_id",
        account, priority)));
  }

  // One request a table of refusals expects to be refused; an empty message is not compared.
  struct Refusal {
    std::string method, path, token, body;
    long status;
    std::string message;
  };
  void ExpectRefused(const std::vector<Refusal>& rows) {
    for (const auto& row : rows) {
      auto refused = Call(row.method, row.path, row.token, row.body);
      EXPECT_EQ(refused.status, row.status) << row.method << " " << row.path << " " << row.body << ": " << refused.body;
      if (!row.message.empty()) {
        EXPECT_EQ(Message(refused), row.message) << row.method << " " << row.path << " " << row.body;
      }
    }
  }

  int account_ = 0, other_ = 0, writer_ = 0, reader_ = 0, stranger_ = 0;
  std::string writerToken_, readerToken_, strangerToken_;
};

}  // namespace dravik::server::testing_alerting_routes
