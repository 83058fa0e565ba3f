// What the handle's PostgreSQL suites share: on the database base of the store suites, a logger
// that keeps its lines, and a way to find and end backends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "sqldb/sql_conn.h"
#include "support/store_fixture.h"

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

class PGTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override { OpenDatabase(log_); }

  // Runs SQL on a connection of its own, outside the handle.
  std::string side(const std::string& sql) const { return Side(sql); }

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
  request::Context ctx_;
};

}  // namespace dravik::sqldb::testing_pg
