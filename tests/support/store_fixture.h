// The base of the store suites: the settings pointed at a fresh database of the test's own and an
// SQL handle connected to it, both gone again after the test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/keys_sql.h"
#include "config/store.h"
#include "logger/logger.h"
#include "sqldb/sql_conn.h"
#include "support/services.h"

namespace dravik::testsupport {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenDatabase(); }
  void TearDown() override { CloseDatabase(); }

  // Starts from empty settings; the handle logs to the logger when one is given. A suite that
  // goes on setting up after it wraps the call in ASSERT_NO_FATAL_FAILURE.
  void OpenDatabase(std::shared_ptr<logger::Logger> log = nullptr) {
    config::ResetStore();
    db_ = std::make_unique<TestDatabase>();
    config::Set(config::keys::DBConn, db_->URL());
    config::SetInteger(config::keys::DBMaxConns, 4);
    conn_ = sqldb::NewSQLConn("test", std::move(log), nullptr);
    auto st = conn_->Connect();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  void CloseDatabase() {
    if (conn_) (void)conn_->Close();
    conn_.reset();
    db_.reset();
    config::ResetStore();
  }

  // Runs SQL on a connection of its own, outside the handle, and gives the first value of the
  // first row.
  std::string Side(const std::string& sql) const { return db_->FirstValue(sql); }

  std::unique_ptr<TestDatabase> db_;
  std::shared_ptr<sqldb::SQLConn> conn_;
};

}  // namespace dravik::testsupport
