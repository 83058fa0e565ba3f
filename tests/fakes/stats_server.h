// A fake statistics peer on a loopback port: a small HTTP/1.1 server that answers GET requests
// with the page set for their path, as the alert-notification routing service serves its
// statistics. It counts requests per path and can be told to answer with another status, to
// close a connection without answering, or to stall until a request gives up.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "fakes/loopback_http.h"

namespace dravik::fakes {

class StatsServer {
 public:
  enum class Mode {
    Answer,  // the page with its status
    Close,   // read the request and close the connection without a word
    Stall,   // read the request and answer nothing until the client goes away
  };

  struct Page {
    int status = 200;
    std::string body;
    Mode mode = Mode::Answer;
  };

  // Listens on 127.0.0.1 at a free port.
  StatsServer();
  ~StatsServer();
  StatsServer(const StatsServer&) = delete;
  StatsServer& operator=(const StatsServer&) = delete;

  std::uint16_t Port() const { return server_.Port(); }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string URL(const std::string& path) const;

  // The answer for a path; a path without one is answered 404.
  void SetPage(const std::string& path, Page page);
  // Requests received for the path.
  int Hits(const std::string& path) const;

 private:
  void serve(int fd);

  mutable std::mutex mu_;
  std::map<std::string, Page> pages_;
  std::map<std::string, int> hits_;
  LoopbackServer server_;  // last: its threads call serve
};

}  // namespace dravik::fakes
