// A fake broker agent (Tavo) or aggregator (Brimcast): an HTTPS server on a fresh loopback port
// that requires a client certificate of the test CA, records every request it reads and answers
// from a script: queued answers first, in order, then the responder (200 with no body by
// default). An answer can stall before its headers until released, or come after a delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/loopback_http.h"
#include "fakes/test_pki.h"

namespace dravik::fakes {

struct AgentRequest {
  std::string Method;
  std::string Target;
  std::string ContentType;
  std::string Body;
  std::string ClientCN;  // the CN of the client certificate presented
};

struct AgentAnswer {
  int Status = 200;
  std::string Reason = "OK";
  HeaderFields Headers{};
  std::string Body{};
  bool Stall = false;  // hold the answer until ReleaseStalls or the server stops
  std::chrono::milliseconds Delay{0};
};

class FakeAgent {
 public:
  using Responder = std::function<AgentAnswer(const AgentRequest&)>;

  // A server certificate for the names, issued by the PKI's CA (or its foreign CA).
  FakeAgent(TestPKI& pki, const TestPKI::Names& names);
  ~FakeAgent();

  std::uint16_t Port() const;
  std::string Address() const;  // "https://127.0.0.1:<port>"

  void Queue(AgentAnswer answer);
  void SetResponder(Responder responder);
  std::vector<AgentRequest> Requests() const;
  int Connections() const;  // TCP connections accepted
  int Waiting() const;      // answers stalled right now
  void ReleaseStalls(int count = 1 << 30);

 private:
  void serve(int fd);
  AgentAnswer answerFor(const AgentRequest& req);

  struct TLS;
  std::unique_ptr<TLS> tls_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  std::deque<AgentAnswer> queue_;
  Responder responder_;
  std::vector<AgentRequest> requests_;
  int connections_ = 0;
  int waiting_ = 0;
  int releases_ = 0;
  std::unique_ptr<LoopbackServer> server_;  // last: its threads use everything above
};

}  // namespace dravik::fakes
