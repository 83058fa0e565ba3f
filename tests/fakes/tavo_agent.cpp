/*
 * Runs one HTTPS exchange per connection: serve completes the mutual TLS handshake, reads head and
 * body, lets answerFor record the request and choose an answer, then stalls, delays and writes it.
 * A receive time-out of 50 ms on the socket makes blocked TLS reads return regularly, so the loops
 * notice the server stopping. mu_ guards the queue, responder, records and counters, and released_
 * wakes stalled answers. The constructor prepares the TLS context and default responder before it
 * creates the server.
 */
#include "fakes/tavo_agent.h"

#include <csignal>

#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace dravik::fakes {

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Retries reads and writes that the receive time-out interrupts, until the server stops.
bool sslRetry(SSL* ssl, int rc, const std::atomic<bool>& stopping) {
  // Must directly follow the failed call on the same thread: SSL_get_error looks at the thread's
  // error queue as well as rc.
  int err = SSL_get_error(ssl, rc);
  return (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) && !stopping.load();
}

bool sslWriteAll(SSL* ssl, std::string_view bytes, const std::atomic<bool>& stopping) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) {
      if (sslRetry(ssl, n, stopping)) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the buffer holds at least size bytes, or the head's end when size is 0.
bool sslReadUntil(SSL* ssl, std::string& buffer, std::size_t size, const std::atomic<bool>& stopping) {
  char chunk[16384];
  while (size == 0 ? buffer.find("\r\n\r\n") == std::string::npos : buffer.size() < size) {
    // Checked before each read, so a request still incomplete past 8 MiB (8 << 20 = 8388608 bytes)
    // is dropped.
    if (buffer.size() > (8u << 20)) return false;
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) {
      if (sslRetry(ssl, n, stopping)) continue;
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct FakeAgent::TLS {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
};

FakeAgent::FakeAgent(TestPKI& pki, const TestPKI::Names& names) : tls_(std::make_unique<TLS>()) {
  // A client that hangs up mid-answer must fail our write, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  IssuedCert cert = pki.Issue(names);
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = tls_->ctx.get();
  if (!ctx || SSL_CTX_use_certificate_file(ctx, cert.CertFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, pki.CAFile().c_str(), nullptr) != 1) {
    throw std::runtime_error("fake agent: TLS set-up failed");
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // SSL_VERIFY_PEER alone would still let in a client that sends no certificate; the second flag
  // makes the handshake fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  responder_ = [](const AgentRequest&) { return AgentAnswer{}; };
  server_ = std::make_unique<LoopbackServer>([this](int fd) { serve(fd); });
}

FakeAgent::~FakeAgent() {
  ReleaseStalls();
  server_.reset();
}

std::uint16_t FakeAgent::Port() const { return server_->Port(); }
std::string FakeAgent::Address() const { return "https://127.0.0.1:" + std::to_string(Port()); }

void FakeAgent::Queue(AgentAnswer answer) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(answer));
}
void FakeAgent::SetResponder(Responder responder) {
  std::lock_guard lock(mu_);
  // An empty std::function would throw when called, so passing one restores the default answer.
  responder_ = responder ? std::move(responder) : [](const AgentRequest&) { return AgentAnswer{}; };
}
std::vector<AgentRequest> FakeAgent::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
int FakeAgent::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}
int FakeAgent::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}
void FakeAgent::ReleaseStalls(int count) {
  {
    std::lock_guard lock(mu_);
    // releases_ counts permits and outlasts the call: ReleaseStalls(2) with three answers stalled
    // frees two, and permits given early serve later stalls. A count from 1 << 29 up sets it to 1
    // << 30, which means open for good.
    releases_ = count >= (1 << 29) ? (1 << 30) : releases_ + count;
  }
  released_.notify_all();
}

AgentAnswer FakeAgent::answerFor(const AgentRequest& req) {
  std::unique_lock lock(mu_);
  requests_.push_back(req);
  if (!queue_.empty()) {
    AgentAnswer a = std::move(queue_.front());
    queue_.pop_front();
    return a;
  }
  // Copied under mu_ but called without it, so the responder may itself call Queue or Requests,
  // which would otherwise deadlock on the mutex.
  Responder r = responder_;
  lock.unlock();
  return r(req);
}

void FakeAgent::serve(int fd) {
  const auto& stopping = server_->Stopping();
  {
    // Counted before the handshake, so refused clients count here though they add no request.
    std::lock_guard lock(mu_);
    ++connections_;
  }
  timeval tv{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(tls_->ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  int rc;
  while ((rc = SSL_accept(ssl.get())) <= 0) {
    if (!sslRetry(ssl.get(), rc, stopping)) {
      // The error queue belongs to the thread; entries left behind could mislead a later
      // SSL_get_error call.
      ERR_clear_error();
      return;
    }
  }
  AgentRequest req;
  if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    req.ClientCN = cn;
    X509_free(peer);
  }
  std::string buffer;
  if (!sslReadUntil(ssl.get(), buffer, 0, stopping)) return;
  std::size_t headEnd = buffer.find("\r\n\r\n");
  RequestHead head = ParseHead(std::string_view(buffer).substr(0, headEnd));
  std::size_t length = 0;
  if (std::string cl = FieldValue(head.Headers, "Content-Length"); !cl.empty()) length = std::stoul(cl);
  if (!sslReadUntil(ssl.get(), buffer, headEnd + 4 + length, stopping)) return;
  req.Method = head.Method;
  req.Target = head.Target;
  req.ContentType = FieldValue(head.Headers, "Content-Type");
  req.Body = buffer.substr(headEnd + 4, length);

  AgentAnswer answer = answerFor(req);
  // Setting the stop flag does not notify released_, so the wait below ends every 20 ms to check
  // it.
  if (answer.Stall) {
    std::unique_lock lock(mu_);
    ++waiting_;
    while (releases_ == 0 && !stopping.load()) released_.wait_for(lock, std::chrono::milliseconds(20));
    // Uses up one permit, except in the open-for-good state.
    if (releases_ > 0 && releases_ < (1 << 30)) --releases_;
    --waiting_;
  }
  if (answer.Delay.count() > 0) std::this_thread::sleep_for(answer.Delay);
  std::string out = "HTTP/1.1 " + std::to_string(answer.Status) + " " + answer.Reason + "\r\n";
  for (const auto& [name, value] : answer.Headers) out += name + ": " + value + "\r\n";
  // Content-Length is added here from the body, so an answer's Headers should not bring their own.
  out += "Content-Length: " + std::to_string(answer.Body.size()) + "\r\nConnection: close\r\n\r\n" + answer.Body;
  sslWriteAll(ssl.get(), out, stopping);
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace dravik::fakes
