/*
 * Runs haproxy as a child process on a generated configuration and reads its state back from the
 * CSV form of its statistics page. Start picks the ports and calls launch, which writes the
 * configuration, forks and polls until the backends are up. States, InService and Counter fetch
 * the page afresh through rows, so they have something to tell only while the child runs.
 * Configuration and log share a temporary directory that lasts until destruction, so the log can
 * still be read after Stop.
 */
#include "system/balancer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "system/server_process.h"

namespace dravik::systemtest {
namespace {

// Quotes have no meaning here, and an empty cell after a final comma is dropped: "a,,b," gives
// "a", "" and "b".
std::vector<std::string> splitCSV(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) out.push_back(cell);
  return out;
}

}  // namespace

Balancer::Balancer(std::map<std::string, std::string> backends, std::chrono::milliseconds checkInterval)
    : backends_(std::move(backends)), interval_(checkInterval) {
  char pattern[] = "/tmp/dravik-balancer.XXXXXX";
  dir_ = ::mkdtemp(pattern);
}

// The child is reaped before its directory goes, and the error_code overload keeps a file system
// error from throwing out of the destructor.
Balancer::~Balancer() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool Balancer::Start(std::chrono::seconds limit) {
  // A balancer that cannot bind a port (another test process's server took it first, rarely) ends
  // at once; it is started again on others.
  constexpr int kStarts = 4;
  for (int start = 1;; ++start) {
    front_ = fmt::format("127.0.0.1:{}", FreePort());
    stats_ = fmt::format("127.0.0.1:{}", FreePort());
    bool ended = false;
    if (launch(limit, ended)) return true;
    // Only a child that ended is worth new ports; one that is merely late still runs, so its
    // states can go into the failure message.
    if (!ended || start == kStarts) break;
  }
  std::string states;
  for (const auto& [name, state] : States()) states += " " + name + "=" + state;
  ADD_FAILURE() << "haproxy did not put every backend in service:" << states << "; its log:\n" << Log();
  return false;
}

bool Balancer::launch(std::chrono::seconds limit, bool& ended) {
  // The README's backend block, with the given check interval: connections to the backends are
  // kept alive and reused, as the balancer does by default, so a stopping process must not close
  // one under a request (its drain); a refused connection is tried again on another backend. Only
  // connection failures are retried: a request a backend has taken is never sent twice.
  std::string config = fmt::format(
      "global\n"
      "  maxconn 512\n"
      "  log stderr format raw daemon\n"
      "defaults\n"
      "  mode http\n"
      "  log global\n"
      "  option httplog\n"
      "  timeout connect 2s\n"
      "  timeout client 120s\n"
      "  timeout server 120s\n"
      "  timeout check 2s\n"
      "  retries 3\n"
      "listen stats\n"
      "  no log\n"
      "  bind {}\n"
      "  stats enable\n"
      "  stats uri /stats\n"
      "frontend api\n"
      "  bind {}\n"
      "  default_backend dravik\n"
      "backend dravik\n"
      "  balance roundrobin\n"
      "  option httpchk\n"
      "  http-check send meth GET uri /health ver HTTP/1.1 hdr Host dravik\n"
      "  http-check expect status 200\n"
      "  option redispatch 1\n"
      "  default-server inter {}ms fall 2 rise 2\n",
      stats_, front_, interval_.count());
  // The name comes back as svname on the statistics page, which is how States finds its backends.
  for (const auto& [name, address] : backends_) config += fmt::format("  server {} {} check\n", name, address);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the fork.
  std::ofstream(dir_ + "/haproxy.cfg") << config;

  const std::string cfg = dir_ + "/haproxy.cfg";
  const std::string out = dir_ + "/haproxy.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Append mode keeps the output of earlier starts in the same log.
    std::FILE* f = std::freopen(out.c_str(), "a", stderr);
    (void)f;
    ::execlp("haproxy", "haproxy", "-db", "-f", cfg.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _Exit skips the exit handlers and stream buffers copied from
    // the test process.
    std::_Exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    return false;
  }
  bool up = Eventually(
      [&] {
        // waitpid reports the child's end just once, so `ended` keeps it and cuts the polling
        // short.
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) ended = true;
        if (ended) return true;
        if (!ListensOn(pid_, front_) || !ListensOn(pid_, stats_)) return false;
        auto states = States();
        if (states.size() != backends_.size()) return false;
        for (const auto& [name, _] : backends_)
          if (!InService(name)) return false;
        return true;
      },
      limit, std::chrono::milliseconds(100));
  // The child is already reaped and its pid may be reused, so Stop must not signal it.
  if (ended) pid_ = -1;
  return up && !ended;
}

void Balancer::Stop() {
  // Makes a second call harmless; kill with 0 or -1 would signal a whole group or more.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::vector<std::map<std::string, std::string>> Balancer::rows() const {
  std::vector<std::map<std::string, std::string>> out;
  auto page = Fetch("http://" + stats_ + "/stats;csv", {}, std::chrono::seconds(2));
  if (page.status != 200) return out;
  std::stringstream lines(page.body);
  std::string header;
  std::getline(lines, header);
  // Otherwise the first column would be named "# pxname" and the filter below would match no row.
  if (header.starts_with("# ")) header = header.substr(2);
  const auto columns = splitCSV(header);
  for (std::string line; std::getline(lines, line);) {
    const auto cells = splitCSV(line);
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < std::min(cells.size(), columns.size()); ++i) row[columns[i]] = cells[i];
    if (row["pxname"] == "dravik") out.push_back(std::move(row));
  }
  return out;
}

std::map<std::string, std::string> Balancer::States() const {
  std::map<std::string, std::string> out;
  for (auto& row : rows())
    if (backends_.contains(row["svname"])) out[row["svname"]] = row["status"];
  return out;
}

// An unknown column reads as an empty string and so gives -1, as does a page that could not be
// fetched.
long Balancer::Counter(const std::string& column) const {
  for (auto& row : rows())
    if (row["svname"] == "BACKEND" && !row[column].empty()) return std::stol(row[column]);
  return -1;
}

// False also for an unknown name or an unanswered page, so it does not prove the backend down.
bool Balancer::InService(const std::string& name) const {
  auto states = States();
  auto it = states.find(name);
  return it != states.end() && it->second.starts_with("UP");
}

std::string Balancer::Log() const {
  std::ifstream in(dir_ + "/haproxy.log");
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // A log of 10000 bytes becomes "..." and its last 8000.
  if (all.size() > 8000) all = "..." + all.substr(all.size() - 8000);
  return all;
}

}  // namespace dravik::systemtest
