// The server binary started as a child process on free loopback ports, against a database of its
// own on the test PostgreSQL and the test memcached, with one account, an admin user and its API
// token seeded; and a small HTTP client with a hard time limit per request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/services.h"

namespace dravik::systemtest {

struct Reply {
  long status = 0;  // 0: no answer (time-out, reset, refused)
  std::string body;
  std::string contentType;
  std::chrono::milliseconds took{0};
  bool closes = false;     // the answer carried "Connection: close"
  long connections = 0;    // connections opened for the request (0: one kept alive was used)
};

// One request over a fresh connection; `limit` bounds the whole exchange.
Reply Fetch(const std::string& url, const std::string& token = {}, std::chrono::milliseconds limit = std::chrono::seconds(30),
            const std::string& method = "GET", const std::string& body = {});

// Requests one after another over a connection kept alive between them, as an HTTP library sends
// them; a new connection only once the server closed the last one.
class KeptAlive {
 public:
  KeptAlive();
  ~KeptAlive();
  KeptAlive(const KeptAlive&) = delete;
  KeptAlive& operator=(const KeptAlive&) = delete;
  Reply Fetch(const std::string& url, const std::string& token = {},
              std::chrono::milliseconds limit = std::chrono::seconds(30), const std::string& method = "GET",
              const std::string& body = {});

 private:
  void* curl_;
};

// A loopback port for a server to bind moments later, of testsupport::TestPort: outside the
// kernel's range for outgoing connections and never handed out twice in the process.
int FreePort();

// Whether the process holds a socket listening at the address ("127.0.0.1:<port>"; true for port
// 0 and any other form): a port that answers may be another process's that took it first, and a
// process that answered on one listener may still end because another found its port taken.
bool ListensOn(pid_t pid, const std::string& address);

// Whether the reply is an error answer a client can read: a 4xx/5xx status with a JSON object.
bool CleanJSONError(const Reply& r);

// Settings as environment variables ("QORVANTA_..." -> value).
using Settings = std::map<std::string, std::string>;

class ServerProcess {
 public:
  // The database is made on the shared test PostgreSQL, or on the server of `adminURL`.
  explicit ServerProcess(Settings settings = {}, std::string adminURL = {});
  // Another process of the same deployment: the sibling's database, seeded rows and token.
  ServerProcess(Settings settings, const ServerProcess& sibling);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the binary and waits for GET /health; false (with a test failure) if it does not come up.
  // A start after a stop listens on the addresses of the first start, as a restarted process
  // behind a balancer must.
  bool Start(std::chrono::seconds limit = std::chrono::seconds(180));
  // Sends the signal and waits for the exit; the exit status, or nullopt if it still runs.
  std::optional<int> Stop(int signal, std::chrono::seconds limit);
  bool Running() const;
  pid_t Pid() const { return pid_; }

  std::string Public() const { return "http://" + publicAddress_; }
  const std::string& PublicAddress() const { return publicAddress_; }
  std::string Internal() const { return "http://" + internalAddress_; }
  const std::string& Token() const { return token_; }
  const testsupport::TestDatabase& Database() const { return *db_; }
  // The server's main log so far (for failure messages).
  std::string Log() const;
  // A file of the server's directory ("dravik.log", "stats.json", "stderr"); "" when absent.
  std::string File(const std::string& name) const;

 private:
  // Forks and execs the binary on the chosen addresses.
  bool launch();
  // The value the process is given for a setting of its listeners' addresses.
  std::string setting(const std::string& name) const;
  std::shared_ptr<testsupport::TestDatabase> db_;
  std::map<std::string, std::string> settings_;
  std::string dir_;
  std::string publicAddress_;
  std::string internalAddress_;
  std::string proxyAddress_;
  std::string token_;
  pid_t pid_ = -1;
};

// A second PostgreSQL session on the server's database that holds a lock until released: the way a
// statement is made to outlive a request.
class LockHolder {
 public:
  LockHolder(const std::string& url, const std::string& table);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void Release();

 private:
  struct Conn;
  std::unique_ptr<Conn> conn_;
};

// A memcached of the test's own, which the test may kill and start again on the same port without
// touching the servers the other suites share.
class PrivateMemcached {
 public:
  PrivateMemcached();
  ~PrivateMemcached();
  PrivateMemcached(const PrivateMemcached&) = delete;
  PrivateMemcached& operator=(const PrivateMemcached&) = delete;
  bool Start();
  void Kill();
  // SIGSTOP and SIGCONT: the server keeps its connections open and answers nothing meanwhile.
  // Each returns once the process is in the state it asked for.
  void Pause();
  void Resume();
  // The server's counters ("curr_connections", "delete_hits", ...) from its "stats" command; empty
  // when it does not answer within the limit.
  std::map<std::string, std::uint64_t> Stats(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  const std::string& Address() const { return address_; }

 private:
  std::string address_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool listened_ = false;  // a start succeeded: the port is the test's, kept for a restart
};

// Servers of the test's own from scripts/services (PostgreSQL unless left out, two memcached, and
// the broker only when asked), so that the test may stop and start them without touching the
// servers the other suites share. Everything it started is stopped when it goes, and by a watcher
// process when the test process ends without that (a crash, a time-out of the test command).
class PrivateServices {
 public:
  explicit PrivateServices(bool withBroker = false, bool withPostgres = true);
  ~PrivateServices();
  PrivateServices(const PrivateServices&) = delete;
  PrivateServices& operator=(const PrivateServices&) = delete;
  bool Started() const { return started_; }
  // A value of the services' environment ("DRAVIK_TEST_PG_URL", "DRAVIK_TEST_AMQP_URL", ...).
  std::string Value(const std::string& name) const;
  // Fast shutdown and a start again on the same port with the same data.
  bool StopPostgres();
  bool StartPostgres();
  // The broker stopped (its port closed when this returns) and started again with the same node
  // name, ports and data.
  bool StopBroker();
  bool StartBroker();
  // SIGSTOP and SIGCONT to the broker's processes: its port keeps taking connections meanwhile,
  // and nothing is answered.
  bool PauseBroker();
  bool ResumeBroker();

 private:
  bool run(const std::string& command, const std::string& environment = {});
  void watchOwner();
  bool signalBroker(int signal);
  std::string dir_;
  std::map<std::string, std::string> env_;
  bool started_ = false;
};

// Polls the predicate until it holds or the limit passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(50));

}  // namespace dravik::systemtest
