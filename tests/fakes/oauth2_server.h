// A fake OAuth 2.0 user-information endpoint on a loopback port, as GitHub, Google and Slack
// serve theirs: GET with "Authorization: Bearer <access token>" answers the JSON set for the
// token; an unknown token gets 401 with {"error":"invalid_token"}. It can be told to answer with
// another status or to stall until the client gives up.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "fakes/loopback_http.h"

namespace dravik::fakes {

class OAuth2Server {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool stall = false;
  };

  OAuth2Server();
  ~OAuth2Server();
  OAuth2Server(const OAuth2Server&) = delete;
  OAuth2Server& operator=(const OAuth2Server&) = delete;

  // "http://127.0.0.1:<port>" followed by the path.
  std::string URL(const std::string& path) const;
  // The answer for requests bearing the access token.
  void SetUser(const std::string& accessToken, Answer answer);
  int Requests() const { return requests_; }
  // The request line and headers of the last request.
  std::string LastRequest() const;

 private:
  void serve(int fd);

  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::string last_;
  LoopbackServer server_;  // last: its threads call serve
};

}  // namespace dravik::fakes
