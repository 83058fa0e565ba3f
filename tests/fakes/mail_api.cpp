/*
 * Each connection carries one request: serve reads it whole, stores it under mu_ and copies the
 * answer in the same locked step, then sends outside the lock, so Answer or Stall affects the
 * requests recorded after it.
 */
#include "fakes/mail_api.h"

#include <string>

namespace dravik::fakes {

MailAPI::MailAPI() : server_([this](int fd) { serve(fd); }) {}
MailAPI::~MailAPI() = default;

void MailAPI::Answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
  stall_ = false;
}

void MailAPI::Stall() {
  std::lock_guard lock(mu_);
  stall_ = true;
}

std::vector<MailAPI::Received> MailAPI::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void MailAPI::serve(int fd) {
  std::string buffer;
  auto end = ReadHead(fd, server_.Stopping(), buffer);
  if (!end) return;
  RequestHead head = ParseHead(std::string_view(buffer).substr(0, *end));
  const std::size_t bodyStart = *end + 4;
  // The leading zero turns a missing Content-Length into "0", where std::stoul would throw on an
  // empty text; "12" becomes "012", still 12 in base ten.
  const std::size_t length = std::stoul("0" + FieldValue(head.Headers, "Content-Length"));
  if (!ReadAtLeast(fd, server_.Stopping(), buffer, bodyStart + length)) return;
  int status = 0;
  std::string body;
  bool stall = false;
  {
    std::lock_guard lock(mu_);
    requests_.push_back({head.Method, head.Target, head.Headers, buffer.substr(bodyStart, length)});
    status = status_;
    body = body_;
    stall = stall_;
  }
  if (stall) return HoldUntilClosed(fd, server_.Stopping());
  SendAnswer(fd, status, status < 400 ? "OK" : "Error", {{"Content-Type", "application/json"}}, body);
}

}  // namespace dravik::fakes
