#include "system/server_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "toolkit/uuid.h"

namespace dravik::systemtest {
namespace {

// A first start that finds one of its ports taken by another test process's server (rare) is tried
// again on others, this many times in all.
constexpr int kStarts = 4;

std::string loopbackAddress() { return fmt::format("127.0.0.1:{}", testsupport::TestPort()); }

// The end of a text file from `offset` on; "" when it is shorter.
std::string tailFrom(const std::string& path, std::uintmax_t offset) {
  std::ifstream in(path);
  in.seekg(static_cast<std::streamoff>(offset));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Notes an answer header "Connection: close".
std::size_t headerLine(char* data, std::size_t size, std::size_t count, void* out) {
  std::string line(data, size * count);
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (line.starts_with("connection:") && line.find("close") != std::string::npos) *static_cast<bool*>(out) = true;
  return size * count;
}

// One request on the handle, which keeps its connection for the next when the server lets it.
Reply perform(CURL* curl, const std::string& url, const std::string& token, std::chrono::milliseconds limit,
              const std::string& method, const std::string& body) {
  Reply r;
  curl_easy_reset(curl);
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("X-Qorvanta-Auth-Token: " + token).c_str());
  headers = curl_slist_append(headers, "X-Qorvanta-App-Name: system-test");
  if (!body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.closes);
  auto start = std::chrono::steady_clock::now();
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr) r.contentType = type;
  }
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &r.connections);
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  curl_slist_free_all(headers);
  return r;
}

}  // namespace

int FreePort() { return testsupport::TestPort(); }

bool ListensOn(pid_t pid, const std::string& address) {
  constexpr std::string_view kLoopback = "127.0.0.1:";
  if (!address.starts_with(kLoopback)) return true;
  int port = 0;
  std::from_chars(address.data() + kLoopback.size(), address.data() + address.size(), port);
  // Port 0: the kernel chooses, and the test cannot tell which.
  if (port == 0) return true;
  // /proc/net/tcp: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...", addresses in hex
  // as the host stores them.
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::set<std::string> sockets;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, at, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> at >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (at == local && state == "0A") sockets.insert("socket:[" + inode + "]");
  }
  if (sockets.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code unreadable;
    if (sockets.contains(std::filesystem::read_symlink(fd.path(), unreadable).string())) return true;
  }
  return false;
}

Reply Fetch(const std::string& url, const std::string& token, std::chrono::milliseconds limit, const std::string& method,
            const std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  return perform(curl.get(), url, token, limit, method, body);
}

KeptAlive::KeptAlive() : curl_(curl_easy_init()) {}

KeptAlive::~KeptAlive() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Reply KeptAlive::Fetch(const std::string& url, const std::string& token, std::chrono::milliseconds limit,
                       const std::string& method, const std::string& body) {
  return perform(static_cast<CURL*>(curl_), url, token, limit, method, body);
}

bool CleanJSONError(const Reply& r) {
  if (r.status < 400 || r.status > 599) return false;
  if (r.contentType.find("json") == std::string::npos) return false;
  auto parsed = nlohmann::json::parse(r.body, nullptr, false);
  return !parsed.is_discarded() && parsed.is_object();
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

ServerProcess::ServerProcess(Settings settings, std::string adminURL)
    : db_(std::make_shared<testsupport::TestDatabase>(std::move(adminURL))), settings_(std::move(settings)) {
  char pattern[] = "/tmp/dravik-system.XXXXXX";
  dir_ = ::mkdtemp(pattern);
  token_ = toolkit::NewUUID();
  // Account 1 is the service's own; the authentication stage refuses an account that is not active.
  db_->Exec(fmt::format(
      "INSERT INTO accounts (account_id, account_name, status) VALUES (1, 'Service', 'active') ON CONFLICT DO NOTHING;"
      "INSERT INTO accounts (account_id, account_name, account_url, status) VALUES (70001, 'sys', 'sys', 'active');"
      "INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on) VALUES"
      " (70001, 'sys@example.test', 'Sys', 'Tem', 'h', true, now());"
      "INSERT INTO user_account_role (user_id, account_id, role_id) VALUES (70001, 70001, 1);"
      "INSERT INTO api_auth_tokens (auth_token, account_id, role_id, status, user_id, is_account_token) VALUES"
      " ('{}', 70001, 1, 'active', 70001, false);",
      token_));
  std::string values;
  for (int i = 0; i < 30; ++i) values += fmt::format("{}(700{:02}, 'u{}@example.test', 'U', 'Ser', 'h', true, now())", i ? "," : "", i + 10, i);
  db_->Exec("INSERT INTO users (user_id, email, firstname, lastname, password, active, confirmed_on) VALUES " + values +
            "; INSERT INTO user_account_role (user_id, account_id, role_id) SELECT user_id, 70001, 2 FROM users"
            " WHERE user_id BETWEEN 70010 AND 70039;");
  // Rows the server makes itself take ids past the seeded ones.
  db_->Exec("SELECT setval(pg_get_serial_sequence('accounts', 'account_id'), 80000);"
            "SELECT setval(pg_get_serial_sequence('users', 'user_id'), 80000);");
}

ServerProcess::ServerProcess(Settings settings, const ServerProcess& sibling)
    : db_(sibling.db_), settings_(std::move(settings)), token_(sibling.token_) {
  char pattern[] = "/tmp/dravik-system.XXXXXX";
  dir_ = ::mkdtemp(pattern);
}

ServerProcess::~ServerProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool ServerProcess::Start(std::chrono::seconds limit) {
  // Only a first start may move: a restarted process keeps the addresses its peers were given.
  const bool first = publicAddress_.empty();
  for (int start = 1;; ++start) {
    if (first) {
      publicAddress_ = loopbackAddress();
      internalAddress_ = loopbackAddress();
      proxyAddress_ = loopbackAddress();
    }
    const std::uintmax_t before = sizeOf(dir_ + "/stderr");
    if (!launch()) return false;
    // The listeners start on threads of their own, and each may come up after another has
    // answered: a test that turns to one at once would otherwise find its port closed. One that
    // cannot listen ends the process a moment later, while the others still answer.
    bool up = Eventually(
        [&] {
          if (!Running()) return true;
          for (const char* key : {"QORVANTA_SERVICE_API_SERVER_ADDRESS", "QORVANTA_SERVICE_API_SERVER_INTERNAL",
                                  "QORVANTA_SERVICE_API_PROXY_LUMBRA_ADDRESS"})
            if (!ListensOn(pid_, setting(key))) return false;
          return Fetch(Public() + "/health", {}, std::chrono::seconds(2)).status == 200 &&
                 Fetch(Internal() + "/health", {}, std::chrono::seconds(2)).status != 0;
        },
        limit, std::chrono::milliseconds(200));
    if (up && Running()) return true;
    const bool portTaken =
        !Running() && tailFrom(dir_ + "/stderr", before).find("unable to start listening") != std::string::npos;
    if (!first || !portTaken || start == kStarts) {
      ADD_FAILURE() << "the server did not answer GET /health; its log:\n" << Log();
      return false;
    }
  }
}

std::string ServerProcess::setting(const std::string& name) const {
  if (auto it = settings_.find(name); it != settings_.end()) return it->second;
  if (name == "QORVANTA_SERVICE_API_SERVER_ADDRESS") return publicAddress_;
  if (name == "QORVANTA_SERVICE_API_SERVER_INTERNAL") return internalAddress_;
  if (name == "QORVANTA_SERVICE_API_PROXY_LUMBRA_ADDRESS") return proxyAddress_;
  return {};
}

bool ServerProcess::launch() {
  std::map<std::string, std::string> env = {
      {"QORVANTA_DB_CONNECTION", db_->URL()},
      {"QORVANTA_SERVICE_API_CACHE_SERVERS", [] {
         std::string all;
         for (const auto& s : testsupport::MemcacheServerList()) all += (all.empty() ? "" : " ") + s;
         return all;
       }()},
      {"QORVANTA_SERVICE_API_SERVER_ADDRESS", publicAddress_},
      {"QORVANTA_SERVICE_API_SERVER_INTERNAL", internalAddress_},
      {"QORVANTA_SERVICE_API_PROXY_LUMBRA_ADDRESS", proxyAddress_},
      {"QORVANTA_SERVICE_API_TOKEN_HMAC_KEY", toolkit::NewUUID() + toolkit::NewUUID()},
      {"QORVANTA_SERVICE_API_LOG_FILE", dir_ + "/dravik.log"},
      {"QORVANTA_SERVICE_API_STATS_FILE", dir_ + "/stats.json"},
      // Only a test about check moves runs their worker, which would otherwise claim and fail
      // the moves a test files whenever its interval falls in the test.
      {"QORVANTA_SERVICE_API_CHECK_PROCESS_MOVES", "false"},
  };
  for (const auto& [k, v] : settings_) env[k] = v;
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = DRAVIK_SERVER_BINARY;
  std::vector<char*> argv{binary.data(), nullptr};
  std::string out = dir_ + "/stderr";

  pid_ = ::fork();
  if (pid_ == 0) {
    // A test process that is killed takes its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::chdir(dir_.c_str());
    // Appended: a restarted process keeps what it wrote before.
    std::FILE* f = std::freopen(out.c_str(), "a", stderr);
    (void)f;
    ::execve(binary.c_str(), argv.data(), envp.data());
    std::_Exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  return true;
}

std::optional<int> ServerProcess::Stop(int signal, std::chrono::seconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

bool ServerProcess::Running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::string ServerProcess::Log() const {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (!entry.is_regular_file() || entry.path().filename() == "stats.json") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    if (all.size() > 6000) all = "..." + all.substr(all.size() - 6000);
    out += "--- " + entry.path().filename().string() + "\n" + all;
  }
  return out;
}

std::string ServerProcess::File(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct LockHolder::Conn {
  PGconn* pg = nullptr;
  ~Conn() {
    if (pg != nullptr) PQfinish(pg);
  }
  void Exec(const std::string& sql) {
    PGresult* res = PQexec(pg, sql.c_str());
    auto status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) ADD_FAILURE() << sql << ": " << PQerrorMessage(pg);
    PQclear(res);
  }
};

LockHolder::LockHolder(const std::string& url, const std::string& table) : conn_(std::make_unique<Conn>()) {
  conn_->pg = PQconnectdb(url.c_str());
  if (PQstatus(conn_->pg) != CONNECTION_OK) {
    ADD_FAILURE() << "lock session: " << PQerrorMessage(conn_->pg);
    return;
  }
  conn_->Exec("BEGIN");
  conn_->Exec("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
}

LockHolder::~LockHolder() { Release(); }

void LockHolder::Release() {
  if (conn_->pg == nullptr) return;
  conn_->Exec("ROLLBACK");
  PQfinish(conn_->pg);
  conn_->pg = nullptr;
}

PrivateMemcached::PrivateMemcached() : port_(testsupport::TestPort()) { address_ = fmt::format("127.0.0.1:{}", port_); }

PrivateMemcached::~PrivateMemcached() { Kill(); }

bool PrivateMemcached::Start() {
  for (int start = 1;; ++start) {
    std::vector<std::string> args{"memcached", "-l", "127.0.0.1", "-p", std::to_string(port_), "-U", "0", "-m", "64"};
    if (::getuid() == 0) args.insert(args.end(), {"-u", "nobody"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvp("memcached", argv.data());
      std::_Exit(127);
    }
    // A memcached that could not listen ends; until then the port may answer for another
    // process's server, so only a listener of this one counts.
    bool ended = false;
    const bool up = Eventually(
        [&] {
          if (::waitpid(pid_, nullptr, WNOHANG) == pid_) ended = true;
          return ended || ListensOn(pid_, address_);
        },
        std::chrono::seconds(30));
    if (ended) pid_ = -1;
    if (up && !ended) {
      listened_ = true;
      return true;
    }
    // Only a first start may move to another port (another test process's server took this one,
    // rarely); a restart keeps the address the test's servers were given.
    if (!ended || listened_ || start == kStarts) break;
    port_ = testsupport::TestPort();
    address_ = fmt::format("127.0.0.1:{}", port_);
  }
  ADD_FAILURE() << "memcached did not listen on " << address_;
  return false;
}

namespace {

// Whether the process is stopped by a signal, from its state in /proc (the third field of its
// stat line, after the name in parentheses).
bool stoppedBySignal(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

}  // namespace

void PrivateMemcached::Pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // The signal takes effect once the kernel next looks at the process: what the caller asserts
  // about the pause holds only from then on.
  EXPECT_TRUE(Eventually([&] { return stoppedBySignal(pid_); }, std::chrono::seconds(30), std::chrono::milliseconds(5)))
      << "memcached did not stop";
}

void PrivateMemcached::Resume() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  EXPECT_TRUE(Eventually([&] { return !stoppedBySignal(pid_); }, std::chrono::seconds(30), std::chrono::milliseconds(5)))
      << "memcached did not go on";
}

std::map<std::string, std::uint64_t> PrivateMemcached::Stats(std::chrono::milliseconds limit) const {
  std::map<std::string, std::uint64_t> out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<std::uint16_t>(port_));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::send(fd, "stats\r\n", 7, MSG_NOSIGNAL) == 7) {
    char buf[4096];
    while (!reply.ends_with("END\r\n")) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  std::istringstream lines(reply);
  for (std::string word, name, value; lines >> word >> name >> value && word == "STAT";) {
    std::uint64_t number = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), number).ec == std::errc()) out[name] = number;
  }
  return out;
}

void PrivateMemcached::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

PrivateServices::PrivateServices(bool withBroker, bool withPostgres) {
  char pattern[] = "/tmp/dravik-system-services.XXXXXX";
  dir_ = ::mkdtemp(pattern);
  watchOwner();
  std::string environment = withBroker ? "" : "DRAVIK_NO_RABBITMQ=1";
  if (!withPostgres) environment += " DRAVIK_NO_POSTGRES=1";
  started_ = run("start", environment);
  std::ifstream env(dir_ + "/env");
  for (std::string line; std::getline(env, line);) {
    if (!line.starts_with("export ")) continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) env_[line.substr(7, eq - 7)] = line.substr(eq + 1);
  }
  if (!started_) ADD_FAILURE() << "scripts/services did not start the private servers; see " << dir_ << ".log";
}

// The broker runs in a session of its own and outlives a test process that is killed; so does a
// watcher, detached twice so that nothing that ends this process's children ends it too, which
// stops the servers once this process is gone and the directory is still there.
void PrivateServices::watchOwner() {
  const std::string script = fmt::format(
      "while kill -0 {0} 2>/dev/null && [ -d {1} ]; do sleep 1; done; [ -d {1} ] && exec {2}/scripts/services stop {1}",
      ::getpid(), dir_, DRAVIK_SOURCE_DIR);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // No socket or file of the test stays open in the watcher.
      ::close_range(3, ~0U, 0);
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    std::_Exit(0);
  }
  if (child > 0) ::waitpid(child, nullptr, 0);
}

PrivateServices::~PrivateServices() {
  if (dir_.empty()) return;
  // The log of the scripts stays beside the removed directory only when something went wrong.
  if (run("stop") && !::testing::Test::HasFailure()) std::filesystem::remove(dir_ + ".log");
}

std::string PrivateServices::Value(const std::string& name) const {
  auto it = env_.find(name);
  return it == env_.end() ? std::string() : it->second;
}

bool PrivateServices::StopPostgres() { return run("postgres-stop"); }
bool PrivateServices::StartPostgres() { return run("postgres-start"); }
bool PrivateServices::StopBroker() { return run("rabbitmq-stop"); }
bool PrivateServices::StartBroker() { return run("rabbitmq-start"); }
bool PrivateServices::PauseBroker() { return signalBroker(SIGSTOP); }
bool PrivateServices::ResumeBroker() { return signalBroker(SIGCONT); }

bool PrivateServices::signalBroker(int signal) {
  // The broker leads a session of its own: its process group holds the runtime too.
  std::ifstream in(dir_ + "/rabbitmq/pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  return ::kill(-pid, signal) == 0;
}

bool PrivateServices::run(const std::string& command, const std::string& environment) {
  // The directory is ours (mkdtemp), so its name needs no quoting; the log sits beside it, since
  // "stop" removes the directory.
  const std::string line = fmt::format("{} {}/scripts/services {} {} >>{}.log 2>&1", environment, DRAVIK_SOURCE_DIR,
                                       command, dir_, dir_);
  return std::system(line.c_str()) == 0;
}

}  // namespace dravik::systemtest
