/*
 * Answers one request per connection from a table of pages keyed by the request target. serve
 * counts the hit and copies the page in one locked step, then acts on its mode with mu_ free, so a
 * stalled client does not hold up SetPage or Hits.
 */
#include "fakes/stats_server.h"

#include <string_view>

namespace dravik::fakes {
namespace {

// Codes outside the list still get a phrase for the status line.
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

StatsServer::StatsServer() : server_([this](int fd) { serve(fd); }) {}

StatsServer::~StatsServer() = default;

std::string StatsServer::URL(const std::string& path) const { return server_.URL(path); }

void StatsServer::SetPage(const std::string& path, Page page) {
  std::lock_guard lock(mu_);
  pages_[path] = std::move(page);
}

int StatsServer::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void StatsServer::serve(int fd) {
  const auto& stopping = server_.Stopping();
  std::string request;
  const auto headEnd = ReadHead(fd, stopping, request);
  if (!headEnd) return;
  const std::string path = ParseHead(std::string_view(request).substr(0, *headEnd)).Target;

  Page page{404, "not found\n", Mode::Answer};
  {
    std::lock_guard lock(mu_);
    // Counted before the mode is looked at, so closed and stalled requests show in Hits too, as do
    // paths without a page.
    ++hits_[path];
    if (auto it = pages_.find(path); it != pages_.end()) page = it->second;
  }
  if (page.mode == Mode::Close) return;
  // Until the client closes its end or the server stops.
  if (page.mode == Mode::Stall) return HoldUntilClosed(fd, stopping);
  SendAnswer(fd, page.status, reason(page.status), {{"Content-Type", "application/json"}}, page.body);
}

}  // namespace dravik::fakes
