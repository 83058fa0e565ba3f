// The servers that scripts/services starts are reachable and hold the schema.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/services.h"

namespace dravik {
namespace {

// Asks PostgreSQL and memcached one simple question each over a real connection, so that a broken
// test environment shows up here and not as failures in other suites. The first test works through
// libpq in a database of its own, the second speaks memcached's text protocol over a plain socket
// to the first server of the list.
TEST(ServicesSmoke, PostgresAnswersInAFreshDatabase) {
  testsupport::TestDatabase db;
  PGconn* conn = PQconnectdb(db.URL().c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* res = PQexec(conn, "SELECT current_database(), current_setting('server_version_num')::int");
  ASSERT_EQ(PQresultStatus(res), PGRES_TUPLES_OK) << PQerrorMessage(conn);
  EXPECT_EQ(std::string(PQgetvalue(res, 0, 0)), db.Name());
  // PostgreSQL reports its version as one number, 150000 for 15.0, so this asks for major version
  // 15 or later.
  EXPECT_GE(std::stoi(PQgetvalue(res, 0, 1)), 150000);
  PQclear(res);
  PQfinish(conn);
}

TEST(ServicesSmoke, MemcachedAnswersVersion) {
  std::string servers = testsupport::MemcacheServers();
  std::string first = servers.substr(0, servers.find(','));
  auto colon = first.rfind(':');
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(first.substr(colon + 1))));
  inet_pton(AF_INET, first.substr(0, colon).c_str(), &addr.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char cmd[] = "version\r\n";
  ASSERT_EQ(write(fd, cmd, sizeof cmd - 1), static_cast<ssize_t>(sizeof cmd - 1));
  char buf[128] = {};
  // Reading one byte less than the zeroed buffer holds keeps it terminated for the string built
  // from it.
  ASSERT_GT(read(fd, buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf).rfind("VERSION ", 0), 0u) << buf;
  close(fd);
}

}  // namespace
}  // namespace dravik
