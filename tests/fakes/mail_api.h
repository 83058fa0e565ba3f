// A fake of the mail service's HTTP API on a loopback port: it takes POST requests, keeps them, and
// answers with the status and body it is given, or stalls until the client goes away.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/loopback_http.h"

namespace dravik::fakes {

class MailAPI {
 public:
  struct Received {
    std::string Method;
    std::string Target;
    HeaderFields Headers;
    std::string Body;
  };

  MailAPI();
  ~MailAPI();
  MailAPI(const MailAPI&) = delete;
  MailAPI& operator=(const MailAPI&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const { return server_.URL(); }
  void Answer(int status, std::string body);
  void Stall();
  std::vector<Received> Requests() const;

 private:
  void serve(int fd);

  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"results":{"total_rejected_recipients":0,"total_accepted_recipients":1,"id":"1"}})";
  bool stall_ = false;
  std::vector<Received> requests_;
  LoopbackServer server_;  // last: its threads call serve
};

}  // namespace dravik::fakes
