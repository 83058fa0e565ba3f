/*
 * Handles one request per connection: serve records the head, looks up the bearer token in
 * answers_ and copies the answer under mu_, then stalls or sends without the lock, so a slow
 * client does not block SetUser or LastRequest.
 */
#include "fakes/oauth2_server.h"

#include <fmt/format.h>

namespace dravik::fakes {

OAuth2Server::OAuth2Server() : server_([this](int fd) { serve(fd); }) {}

OAuth2Server::~OAuth2Server() = default;

std::string OAuth2Server::URL(const std::string& path) const { return server_.URL(path); }

void OAuth2Server::SetUser(const std::string& accessToken, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[accessToken] = std::move(answer);
}

std::string OAuth2Server::LastRequest() const {
  std::lock_guard lock(mu_);
  return last_;
}

void OAuth2Server::serve(int fd) {
  const auto& stopping = server_.Stopping();
  std::string request;
  const auto headEnd = ReadHead(fd, stopping, request);
  if (!headEnd) return;
  ++requests_;
  std::string head = request.substr(0, *headEnd);
  std::string auth = FieldValue(ParseHead(head).Headers, "Authorization");
  Answer answer{401, R"({"error":"invalid_token"})", false};
  {
    std::lock_guard lock(mu_);
    last_ = head;
    // The scheme must match exactly; the seven characters of "Bearer " are cut, so "Bearer abc"
    // looks up "abc". Otherwise the 401 stands.
    if (auth.starts_with("Bearer "))
      if (auto it = answers_.find(auth.substr(7)); it != answers_.end()) answer = it->second;
  }
  if (answer.stall) return HoldUntilClosed(fd, stopping);
  SendAnswer(fd, answer.status, "Answer", {{"Content-Type", "application/json"}}, answer.body);
}

}  // namespace dravik::fakes
