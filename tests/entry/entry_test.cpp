// The program as a process: the start lines, a start with no listener, a failed start, a clean
// stop on a terminate signal, and the open-file limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/services.h"

namespace {

namespace fs = std::filesystem;

// The program's local configuration file lives in a fixed directory; a test that needs one puts
// it there for the run and takes it away again. Two runs of the suites on one machine would put
// theirs there at once: each holds a lock on the machine for as long as its file is in place. The
// lock's file says while a test's file is in place, so that one left by a run that was killed is
// taken away by the next, and a file no test put there is never touched.
class LocalConfigFile {
 public:
  explicit LocalConfigFile(const std::string& json) {
    lock_ = ::open("/tmp/dravik-local-config-file.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Test runs of other users take the same lock.
    if (lock_ >= 0) (void)::fchmod(lock_, 0666);
    if (lock_ < 0) {
      ADD_FAILURE() << "the lock of the local configuration file cannot be opened: " << std::strerror(errno);
      return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "another run held the local configuration file for two minutes";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const fs::path dir = "/opt/qorvanta/etc";
    std::error_code ec;
    if (placed()) {
      fs::remove(dir / "dravik.json", ec);
      fs::remove(dir, ec);  // only when nothing else is in it
    }
    for (const char* ext : {"json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv",
                            "env", "ini"})
      if (fs::exists(dir / (std::string("dravik.") + ext))) {
        ADD_FAILURE() << "a local configuration file already exists in " << dir;
        return;
      }
    if (!fs::exists(dir)) {
      createdDir_ = true;
      fs::create_directories(dir, ec);
    }
    mark(true);
    path_ = dir / "dravik.json";
    std::ofstream(path_) << json;
  }
  ~LocalConfigFile() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
    if (createdDir_) fs::remove("/opt/qorvanta/etc", ec);
    if (!path_.empty()) mark(false);
    if (lock_ >= 0) ::close(lock_);
  }
  LocalConfigFile(const LocalConfigFile&) = delete;
  LocalConfigFile& operator=(const LocalConfigFile&) = delete;

 private:
  static constexpr std::string_view kPlaced = "a test's file is in place\n";
  bool placed() const {
    char text[64] = {};
    const auto got = ::pread(lock_, text, sizeof text, 0);
    return got > 0 && std::string_view(text, static_cast<std::size_t>(got)) == kPlaced;
  }
  void mark(bool on) const {
    if (::ftruncate(lock_, 0) == 0 && on) (void)::pwrite(lock_, kPlaced.data(), kPlaced.size(), 0);
  }
  int lock_ = -1;
  fs::path path_;
  bool createdDir_ = false;
};

struct Outcome {
  int exitStatus = -1;  // -1: still running when the time ran out
  std::string log;      // standard error
};

class Process {
 public:
  // A limit given is the open-file limit the program starts with.
  Process(const std::vector<std::string>& environment, const fs::path& workDir,
          std::optional<rlimit> openFiles = std::nullopt) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDERR_FILENO);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      close(fds[0]);
      if (chdir(workDir.c_str()) != 0) _exit(126);
      if (openFiles && setrlimit(RLIMIT_NOFILE, &*openFiles) != 0) _exit(125);
      std::vector<char*> env;
      for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
      env.push_back(nullptr);
      char* argv[] = {const_cast<char*>(DRAVIK_BINARY), nullptr};
      execve(DRAVIK_BINARY, argv, env.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads the log until the text appears, the process ends or the time runs out.
  bool WaitForLog(const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (log_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (!readSome(100)) return log_.find(text) != std::string::npos;
    }
    return log_.find(text) != std::string::npos;
  }

  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  Outcome Wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      readSome(50);
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exited_ = true;
        while (readSome(0)) {
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), log_};
      }
    }
    return {-1, log_};
  }

 private:
  // False at the end of the stream.
  bool readSome(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return true;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return n < 0;
    log_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string log_;
};

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/dravik-entry-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    workDir = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(workDir, ec);
  }

  std::vector<std::string> Environment(const std::string& databaseURL) const {
    return {"PATH=/usr/bin:/bin", "HOME=" + workDir.string(), "QORVANTA_DB_CONNECTION=" + databaseURL,
            "QORVANTA_SERVICE_API_LOG_LEVEL=info", "QORVANTA_SERVICE_API_LOG_FILE=stderr", "QORVANTA_SERVICE_API_LOG_WORKERS=1",
            "QORVANTA_SERVICE_API_CACHE_SERVERS=127.0.0.1:1",
            "QORVANTA_SERVICE_API_STATS_FILE=" + (workDir / "stats.json").string(),
            // No test here is about check moves: their worker stays off.
            "QORVANTA_SERVICE_API_CHECK_PROCESS_MOVES=false"};
  }

  fs::path workDir;
};

TEST_F(EntryTest, NoListenerConfiguredExitsAtOnceAfterTheStartLines) {
  LocalConfigFile file(R"({"qorvanta/service/api/server/address": "", "qorvanta/service/api/server/internal": "",
                          "qorvanta/service/api/proxy/lumbra_address": ""})");
  // The database-cluster monitor loads as the server starts: it reads its tables and writes the
  // cache, and would rightly log a failure of either.
  dravik::testsupport::TestDatabase db;
  // Without clusters it writes no cluster entry that the gateway suites running beside it read.
  db.Exec("DELETE FROM tolvar_clusters WHERE tolvar_cluster_id = 1;");
  auto environment = Environment(db.URL());
  for (auto& entry : environment) {
    if (entry.starts_with("QORVANTA_SERVICE_API_CACHE_SERVERS=")) {
      entry = "QORVANTA_SERVICE_API_CACHE_SERVERS=" + dravik::testsupport::MemcacheServers();
    }
  }
  Process p(environment, workDir);
  Outcome run = p.Wait(std::chrono::seconds(60));
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  auto at = [&](const std::string& text) { return run.log.find(text); };
  ASSERT_NE(at("[INFO ] dravik: Starting Qorvanta Application Programming Interface"), std::string::npos) << run.log;
  EXPECT_NE(at("Version: v"), std::string::npos);
  EXPECT_NE(at("Commit ID: "), std::string::npos);
  EXPECT_NE(at("Build Time: "), std::string::npos);
  EXPECT_LT(at("Starting Qorvanta"), at("Version: "));
  EXPECT_LT(at("Version: "), at("Commit ID: "));
  EXPECT_LT(at("Commit ID: "), at("Build Time: "));
  EXPECT_EQ(at("server closing"), std::string::npos) << run.log;
  EXPECT_EQ(at("[ERROR]"), std::string::npos) << run.log;
}

TEST_F(EntryTest, FailedStartExitsNonZero) {
  Process p(Environment("postgresql://nobody@127.0.0.1:1/none?sslmode=disable&connect_timeout=2"), workDir);
  Outcome run = p.Wait(std::chrono::seconds(60));
  EXPECT_NE(run.exitStatus, 0) << run.log;
  EXPECT_NE(run.exitStatus, -1) << run.log;
  EXPECT_NE(run.log.find("[ERROR]"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("server closing"), std::string::npos) << run.log;
}

TEST_F(EntryTest, TerminateSignalStopsCleanly) {
  LocalConfigFile file(R"({"qorvanta/service/api/server/address": "127.0.0.1:0",
                          "qorvanta/service/api/server/internal": "", "qorvanta/service/api/proxy/lumbra_address": ""})");
  Process p(Environment(dravik::testsupport::PostgresURL()), workDir);
  ASSERT_TRUE(p.WaitForLog("api server listening on 127.0.0.1:0", std::chrono::seconds(60)));
  p.Signal(SIGTERM);
  Outcome run = p.Wait(std::chrono::seconds(60));
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  // The default drain comes first.
  EXPECT_NE(run.log.find("server draining for 5s"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("server shutting down"), std::string::npos) << run.log;
  EXPECT_LT(run.log.find("server draining"), run.log.find("server shutting down")) << run.log;
}

// The soft and hard open-file limits of a running process, from its limits file.
std::pair<std::uint64_t, std::uint64_t> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::uint64_t soft = 0, hard = 0;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {0, 0};
}

// Start-up asks for 65535 open files. A process that may not raise its hard limit raises the soft
// one to the hard one, and warns only when that stays below what the settings need (several
// hundred with the defaults).
TEST_F(EntryTest, OpenFileLimitRisesAsFarAsAllowedAndWarnsOnlyWhenTooLow) {
  LocalConfigFile file(R"({"qorvanta/service/api/server/address": "127.0.0.1:0",
                          "qorvanta/service/api/server/internal": "", "qorvanta/service/api/proxy/lumbra_address": "",
                          "qorvanta/service/api/server/drain": "0s"})");
  for (rlimit start : {rlimit{256, 4096}, rlimit{256, 256}}) {
    SCOPED_TRACE(std::to_string(start.rlim_cur) + "/" + std::to_string(start.rlim_max));
    Process p(Environment(dravik::testsupport::PostgresURL()), workDir, start);
    ASSERT_TRUE(p.WaitForLog("api server listening on 127.0.0.1:0", std::chrono::seconds(60)));
    auto [soft, hard] = OpenFileLimits(p.Pid());
    p.Signal(SIGTERM);
    Outcome run = p.Wait(std::chrono::seconds(60));
    EXPECT_EQ(run.exitStatus, 0) << run.log;
    EXPECT_EQ(soft, hard);
    const bool warned = run.log.find("unable to set file descriptor limit") != std::string::npos;
    if (soft == 65535) {
      // The process may raise its hard limit: the limits are the ones asked for.
      EXPECT_EQ(hard, 65535u);
      EXPECT_FALSE(warned) << run.log;
    } else {
      EXPECT_EQ(hard, start.rlim_max);
      EXPECT_EQ(warned, start.rlim_max == 256) << run.log;
      if (start.rlim_max == 256) {
        EXPECT_NE(run.log.find("the limit stays at 256, below the "), std::string::npos) << run.log;
      }
    }
  }
}

}  // namespace
