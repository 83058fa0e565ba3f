#include "support/services.h"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace dravik::testsupport {
namespace {

using PGconnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;

PGconnPtr connect(const std::string& url) {
  PGconnPtr conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to test PostgreSQL: " + std::string(PQerrorMessage(conn.get())));
  }
  return conn;
}

void exec(PGconn* conn, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn, sql.c_str()), &PQclear);
  auto status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("test SQL failed: " + std::string(PQerrorMessage(conn)));
  }
}

std::string withDatabase(const std::string& url, const std::string& db) {
  auto slash = url.rfind('/');
  auto query = url.find('?', slash);
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return url.substr(0, slash + 1) + db + tail;
}

}  // namespace

std::string RequireEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set: run the tests through scripts/test, which starts the services";
    throw std::runtime_error(std::string(name) + " is not set");
  }
  return value;
}

std::string PostgresURL() { return RequireEnv("DRAVIK_TEST_PG_URL"); }
std::string MemcacheServers() { return RequireEnv("DRAVIK_TEST_MEMCACHE"); }
std::string AMQPURL() { return RequireEnv("DRAVIK_TEST_AMQP_URL"); }

std::int32_t OwnID(std::int32_t base) {
  static std::atomic<int> n{0};
  return base + static_cast<std::int32_t>(getpid() % 100000) * 100 + n++ % 100;
}

std::vector<std::string> MemcacheServerList() {
  std::vector<std::string> out;
  std::string all = MemcacheServers();
  std::size_t start = 0;
  while (start <= all.size()) {
    auto comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    if (comma > start) out.push_back(all.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

TestDatabase::TestDatabase(std::string adminURL) : admin_(adminURL.empty() ? PostgresURL() : std::move(adminURL)) {
  static std::atomic<int> counter{0};
  name_ = fmt::format("dravik_test_{}_{}", getpid(), counter++);
  auto conn = connect(admin_);
  exec(conn.get(), fmt::format("CREATE DATABASE {} TEMPLATE dravik_template", name_));
  url_ = withDatabase(admin_, name_);
}

TestDatabase::~TestDatabase() {
  try {
    auto conn = connect(admin_);
    exec(conn.get(), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", name_));
  } catch (...) {
  }
}

void TestDatabase::Exec(const std::string& sql) const {
  auto conn = connect(url_);
  exec(conn.get(), sql);
}

std::string TestDatabase::FirstValue(const std::string& sql) const {
  PGconnPtr c(PQconnectdb(url_.c_str()), &PQfinish);
  EXPECT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), &PQclear);
  auto status = PQresultStatus(r.get());
  EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(c.get());
  if (status == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 && !PQgetisnull(r.get(), 0, 0)) {
    return PQgetvalue(r.get(), 0, 0);
  }
  return "";
}

}  // namespace dravik::testsupport
