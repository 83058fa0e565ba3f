// A listener's HTTP server: HTTP/1.1 with keep-alive over plain TCP. Connections are read and
// written by the I/O threads of a network engine that all listeners of a process share; each
// request then runs its handler on the engine's bounded worker pool, and a request that finds the
// pool full is answered 503 at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"
#include "server/body_budget.h"
#include "server/http.h"

namespace dravik::server {

// The I/O threads and the handler workers. Threads start with the engine and stop when it goes;
// requests still queued for a worker then run to their end first.
class Engine {
 public:
  struct Options {
    std::size_t IOThreads = 0;  // 0: the processors the process may use
    std::size_t Workers = 64;
    std::size_t Queue = 256;    // requests that may wait for a worker
    std::uint64_t BodyBudget = 0;  // bytes request bodies may take at once (see BodyBudget); 0: none
  };

  explicit Engine(const Options& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs the job on a worker; false when every worker is busy and the queue is full.
  bool TrySubmit(std::function<void()> job);

  // Whether the caller runs on one of the engine's I/O threads or workers.
  bool OnOwnThread() const;

  // The memory the process's request bodies may take at once (see BodyBudget).
  const BodyBudget& Bodies() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The engine with the settings of ours (I/O threads, workers, queue).
std::shared_ptr<Engine> NewEngine();

struct HTTPServerOptions {
  // Allowed to pass before a request's header is read; 0: no limit.
  std::chrono::nanoseconds ReadHeaderTimeout{0};
  // Allowed to pass between two requests on a kept-alive connection; 0: no limit.
  std::chrono::nanoseconds IdleTimeout{0};
  // Allowed to pass while a request's body is read, from the end of its header; 0: no limit. A
  // body not in by then is answered 408 and its connection closed.
  std::chrono::nanoseconds BodyTimeout{0};
  // The least rate of a body once BodyRateGrace has passed, in bytes a second: a body is due by
  // the grace plus a second for every BodyMinRate bytes received (never later than BodyTimeout),
  // and one late is answered 408. 0: no rate, BodyTimeout alone.
  std::uint64_t BodyMinRate = 0;
  std::chrono::nanoseconds BodyRateGrace{0};
  // The handler runs first on the request's header alone, its body marked pending, whenever the
  // body did not come in with the header: the body is read only when the handler admits it
  // (Request::AdmitBody), and any answer it writes instead is sent with the connection's close,
  // the body left unread. Off: every body is read before the handler runs.
  bool AdmitBeforeBody = false;
  // The time a handler has for a request. A request whose body waits for room in the engine's body
  // budget waits at most half of it in all (then it is answered 503), and the wait counts in it.
  std::chrono::nanoseconds RequestTimeout{std::chrono::seconds(30)};
  // The request body limit in bytes, asked for each request.
  std::function<std::int64_t()> MaxBodySize;
  // The limit of a request's header block.
  std::size_t MaxHeaderBytes = 1 << 20;
  // Told of every request a connection refuses before any handler sees it (a header block over the
  // limit, a malformed request) and of every failure that ends a connection, with the caller's
  // address.
  std::function<void(const errors::Error&, const std::string& remote)> ConnectionError;
  // Requests whose handler answers at once without blocking, run on the connection's I/O thread
  // instead of waiting for a worker: they are answered even while every worker is busy and the
  // queue is full. None when unset.
  std::function<bool(const Request&)> AnswerAtOnce;
};

// Whether the text may be written as a header name: a token (letters, digits and
// "!#$%&'*+-.^_`|~"), never empty.
bool ValidHeaderName(std::string_view name);
// A header value as the listener writes it: CR, LF and NUL become blanks, as the common HTTP
// servers do, so that no value ends its line or starts another.
std::string HeaderValueText(std::string_view value);

// Reads one request from the bytes as a connection reads it: the head up to maxHeaderBytes, then the
// body. A body over maxBodyBytes gives a request whose body is marked too large; a head that is
// malformed or incomplete, or over the limit, is the error the connection answers
// ("RequestHeaderTooLarge" 431, "InvalidRequest" 400).
errors::Result<Request> ParseRequest(std::string_view bytes, std::size_t maxHeaderBytes, std::uint64_t maxBodyBytes);

class HTTPServer {
 public:
  HTTPServer(std::string name, std::shared_ptr<Engine> engine, Handler handler, HTTPServerOptions options);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  const std::string& Name() const;

  // Opens the TCP listener on "host:port"; an empty host (":8088") listens on every address.
  errors::Status Listen(std::string_view address);
  // The bound address ("127.0.0.1:40123"), empty before Listen.
  std::string LocalAddress() const;

  // Accepts and serves connections until Shutdown or Close, which end it without an error.
  errors::Status Serve();

  // Stops accepting once the connections already waiting in the backlog are taken in, closes the
  // connections that wait for another request after serving one, and waits for the requests in
  // flight to be answered until the context's deadline; fails ("ContextTimeout") when the deadline
  // comes first. A connection that has served no request yet has a short grace (a second, or half
  // the time to the deadline when that is less) to send its first, which is answered with the
  // connection's close.
  errors::Status Shutdown(const request::Context& ctx);
  // Closes the listener and every connection at once.
  errors::Status Close();
  // Goes on taking connections and serving requests, but every answer from now on carries
  // "Connection: close" and ends its connection; connections waiting for a request stay open.
  void Drain();

  // Requests whose answers are not yet written.
  std::size_t InFlight() const;
  // Connections open now, a lingering close's until its socket is closed.
  std::size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace dravik::server
