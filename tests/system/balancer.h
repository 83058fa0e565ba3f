// HAProxy (Debian's package) in front of several server processes on loopback, configured as the
// README shows: round robin over the public listeners with kept-alive connections, each taken out
// and back by a health check on GET /health (a process is out after two failed checks), started
// as a child of the test on free ports and stopped with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace dravik::systemtest {

class Balancer {
 public:
  // Backends: name to "host:port" of a public listener.
  explicit Balancer(std::map<std::string, std::string> backends,
                    std::chrono::milliseconds checkInterval = std::chrono::milliseconds(200));
  ~Balancer();
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  // Starts haproxy and waits until every backend is in service; false (with a test failure) if not.
  bool Start(std::chrono::seconds limit = std::chrono::seconds(60));
  void Stop();

  // "http://127.0.0.1:<port>" of the front end.
  std::string URL() const { return "http://" + front_; }
  // The state the health check gives each backend now ("UP", "DOWN", "UP 1/2", ...); empty when
  // the statistics page does not answer.
  std::map<std::string, std::string> States() const;
  // Whether the backend is in service for new requests (up, or up and going down).
  bool InService(const std::string& name) const;
  // A counter of the balancer's statistics for the backends as a whole ("wretr": connections tried
  // again, "wredis": requests sent on to another backend); -1 when absent.
  long Counter(const std::string& column) const;
  // What haproxy logged (one line per request, the failures with their termination state).
  std::string Log() const;

 private:
  // Starts haproxy on the chosen ports and waits until every backend is in service; `ended` when
  // it stopped meanwhile.
  bool launch(std::chrono::seconds limit, bool& ended);
  // The statistics page's rows of the backends, each column by its name.
  std::vector<std::map<std::string, std::string>> rows() const;
  std::map<std::string, std::string> backends_;
  std::chrono::milliseconds interval_;
  std::string dir_;
  std::string front_;
  std::string stats_;
  pid_t pid_ = -1;
};

}  // namespace dravik::systemtest
