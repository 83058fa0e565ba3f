// Addresses of the real servers that scripts/services starts for the test run. A suite that needs
// a server and finds no address fails: a missing service is never a silent skip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dravik::testsupport {

// The value of the environment variable, or a test failure naming the variable.
std::string RequireEnv(const char* name);

// "postgresql://..." of the server's maintenance database.
std::string PostgresURL();
// Comma-separated "host:port" of the memcached servers.
std::string MemcacheServers();
// The same servers one by one, as a server list takes them.
std::vector<std::string> MemcacheServerList();
// "amqp://user:password@host:port/".
std::string AMQPURL();

// An id from `base` (at most 2,137,000,000) that no test of another process running now, and none
// of this process's last hundred, takes: for records whose entries in the shared memcached outlive
// the test's own database.
std::int32_t OwnID(std::int32_t base);

// A database of its own for one test, created from the template that holds the schema and
// dropped when the object goes; on the shared test server, or on the one of `adminURL`.
class TestDatabase {
 public:
  explicit TestDatabase(std::string adminURL = {});
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return name_; }
  // Connection URL of this database.
  const std::string& URL() const { return url_; }
  // Runs SQL text (several statements allowed); fails the test on error.
  void Exec(const std::string& sql) const;
  // Runs SQL on a connection of its own and gives the first value of the first row ("" for none
  // or NULL); a failure fails the test but lets it go on.
  std::string FirstValue(const std::string& sql) const;

 private:
  std::string admin_;
  std::string name_;
  std::string url_;
};

}  // namespace dravik::testsupport
