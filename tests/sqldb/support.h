// What the handle's PostgreSQL suites share: a fresh database per test that the settings point
// at, a connected handle, a logger that keeps its lines, and a way to find and end backends.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/keys_sql.h"
#include "config/store.h"
#include "logger/logger.h"
#include "sqldb/sql_conn.h"
#include "support/services.h"

namespace dravik::sqldb::testing_pg {

using namespace std::chrono_literals;

struct LogLine {
  unsigned level;
  std::string message;
  std::string error;
};

class CaptureLog final : public logger::Logger {
 public:
  bool Enabled(unsigned) const override { return true; }
  void Emit(const request::Context&, unsigned level, logger::ErrorArg err, const logger::Data*, std::string message,
            bool) override {
    std::lock_guard lock(mu_);
    std::string error = err.Record() != nullptr ? err.Record()->Text() : "";
    lines_.push_back({level, std::move(message), std::move(error)});
  }
  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

class PGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetStore();
    db_ = std::make_unique<testsupport::TestDatabase>();
    config::Set(config::keys::DBConn, db_->URL());
    config::SetInteger(config::keys::DBMaxConns, 4);
    conn_ = NewSQLConn("test", log_, nullptr);
    auto st = conn_->Connect();
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
    conn_.reset();
    db_.reset();
    config::ResetStore();
  }

  // Runs SQL on a connection of its own, outside the handle.
  std::string side(const std::string& sql) const {
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(db_->URL().c_str()), &PQfinish);
    EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), &PQclear);
    auto status = PQresultStatus(r.get());
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(c.get());
    if (status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0) return PQgetvalue(r.get(), 0, 0);
    return "";
  }

  // Ends, once it shows up, the backend running a statement that starts with the text; gives
  // whether it found one within two seconds.
  bool terminateRunning(const std::string& prefix) const {
    for (int i = 0; i < 200; ++i) {
      std::string n = side(
          "SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE datname = current_database() "
          "AND backend_type = 'client backend' AND state = 'active' AND pid <> pg_backend_pid() AND query LIKE '" +
          prefix + "%'");
      if (n != "0") return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Ends every other backend of the test database and waits until they are gone.
  void terminateAll() const {
    side("SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE datname = current_database() "
         "AND backend_type = 'client backend' AND pid <> pg_backend_pid()");
  }

  std::int64_t count(const std::string& sql) const { return std::stoll(side(sql)); }

  std::shared_ptr<CaptureLog> log_ = std::make_shared<CaptureLog>();
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::shared_ptr<SQLConn> conn_;
  request::Context ctx_;
};

}  // namespace dravik::sqldb::testing_pg
