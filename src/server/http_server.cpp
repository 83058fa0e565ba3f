// The network side of the listeners. Asio and Beast stay in this file.
#include <utility>

#include "server/http_server.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <memory>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "config/store.h"
#include "server/body_budget.h"
#include "server/freed_pages.h"
#include "server/server.h"
#include "toolkit/bounded_queue.h"
#include "toolkit/no_wait_thread.h"
#include "toolkit/thread_role.h"
#include "toolkit/usable_processors.h"

namespace dravik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// --- Engine ----------------------------------------------------------------------------------

// One event loop per I/O thread, connections dealt out in turn: a loop shared by every I/O thread
// makes the handler workers, which post each answer back to it, queue up on its one lock.
struct Engine::Impl {
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  Impl(std::size_t queue, std::uint64_t bodyBudget)
      : jobs(queue == 0 ? 1 : queue),
        bodies(bodyBudget, [this](std::function<void()> done) { freedPages.Ask(std::move(done)); }) {}

  // The loop of the next connection; the listeners' own sockets live on the first.
  asio::io_context& Next() { return *loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]; }
  asio::io_context& First() { return *loops.front(); }

  void StopLoops() {
    guards.clear();
    for (auto& loop : loops) loop->stop();
  }

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<WorkGuard> guards;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> ioThreads;
  // The hand-off of requests from the I/O threads to the handler workers; a sleeping worker is
  // woken after the queue's lock is let go (see the queue).
  toolkit::BoundedQueue<std::function<void()>> jobs;
  std::vector<std::thread> workers;
  // Gives the allocator's free pages back after a large body, before the next is let in; stopped
  // once the threads that answer requests are gone, before the budget it reports to.
  FreedPages freedPages;
  // The memory request bodies may take at once, across every listener of the process.
  BodyBudget bodies;
};

namespace {

// A peer that hangs up while something is written to it (an answer, a client's request, a log
// line into a closed pipe) must fail that write, never end the process, which is what SIGPIPE
// does by default. A handler the program installed itself stays.
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

}  // namespace

Engine::Engine(const Options& options) : impl_(std::make_unique<Impl>(options.Queue, options.BodyBudget)) {
  ignoreBrokenPipes();
  std::size_t ioThreads = options.IOThreads;
  if (ioThreads == 0) ioThreads = toolkit::UsableProcessors();
  std::size_t workers = std::max<std::size_t>(1, options.Workers);
  for (std::size_t i = 0; i < ioThreads; ++i) {
    impl_->loops.push_back(std::make_unique<asio::io_context>(1));
    impl_->guards.emplace_back(impl_->loops.back()->get_executor());
  }
  // The threads hold the state, never the engine: an engine let go on one of its own threads is
  // freed while they still run (see the destructor).
  Impl* state = impl_.get();
  // A connection catches its own failures; anything that still escapes a handler must not end the
  // process, so the loop runs on.
  for (auto& loop : impl_->loops)
    impl_->ioThreads.emplace_back([loop = loop.get()] {
      toolkit::MarkThreadNoWait();
      toolkit::SetThreadRole("dravik-io", toolkit::ThreadRole::Serving);
      for (;;) {
        try {
          loop->run();
          return;
        } catch (...) {
        }
      }
    });
  for (std::size_t i = 0; i < workers; ++i)
    impl_->workers.emplace_back([state] {
      toolkit::SetThreadRole("dravik-handler", toolkit::ThreadRole::Handler);
      while (auto job = state->jobs.Pop()) (*job)();
    });
}

bool Engine::OnOwnThread() const {
  auto self = std::this_thread::get_id();
  auto own = [&](const std::thread& t) { return t.get_id() == self; };
  return std::ranges::any_of(impl_->workers, own) || std::ranges::any_of(impl_->ioThreads, own);
}

Engine::~Engine() {
  // The last owner may let go on one of the engine's own threads, which cannot join itself: the
  // threads are then left to end on their own, and their state is left to them.
  if (OnOwnThread()) {
    impl_->jobs.Close();
    impl_->StopLoops();
    for (auto& t : impl_->workers) t.detach();
    for (auto& t : impl_->ioThreads) t.detach();
    (void)impl_.release();
    return;
  }
  // Workers finish what is queued; their answers may still need the I/O threads.
  impl_->jobs.Close();
  for (auto& t : impl_->workers) t.join();
  impl_->StopLoops();
  for (auto& t : impl_->ioThreads) t.join();
  impl_->freedPages.Stop();
}

const BodyBudget& Engine::Bodies() const { return impl_->bodies; }

bool Engine::TrySubmit(std::function<void()> job) { return impl_->jobs.TryPush(std::move(job)); }

std::shared_ptr<Engine> NewEngine() {
  Engine::Options options;
  options.IOThreads = config::GetUint64(KeyServerIOThreads);
  options.Workers = config::GetUint64(KeyServerWorkers);
  if (options.Workers == 0) options.Workers = DefaultServerWorkers;
  options.Queue = config::GetUint64(KeyServerQueue);
  if (options.Queue == 0) options.Queue = DefaultServerQueue;
  options.BodyBudget = config::GetUint64(KeyServerBodyBudget);
  if (options.BodyBudget == 0) options.BodyBudget = DefaultServerBodyBudget;
  return std::make_shared<Engine>(options);
}

// --- Helpers ---------------------------------------------------------------------------------

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto address = ep.address();
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", address.to_string(), ep.port());
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The content type of a body whose handler named none: HTML when it looks like a page, bytes
// when it holds control characters, text otherwise.
std::string sniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  auto start = head.find_first_not_of(" \t\r\n\f");
  if (start != std::string_view::npos) {
    std::string lowered;
    for (char c : head.substr(start, 14)) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered.starts_with("<!doctype html") || lowered.starts_with("<html")) return "text/html; charset=utf-8";
  }
  for (unsigned char c : head)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) || c == 0x7f)
      return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// The look at a queued read's socket for a reset caller costs a system call (~1.6 us of processor
// time here); requests taken up sooner than this after they arrived skip it. Dead requests only
// pile up while every worker is busy, and then they wait in the queue.
constexpr auto kQueueWaitWorthACheck = std::chrono::milliseconds(1);

// What one wake-up of a lingering close drops at most before the I/O thread turns to its other
// connections again.
constexpr std::size_t kDrainPerWakeUp = 1 << 20;
// The most a graceful stop waits for the first request of a connection accepted before it (half
// the stop's time when that is less): a caller that opened a connection and sends nothing must not
// hold the stop for long.
constexpr auto kFirstRequestGrace = std::chrono::seconds(1);

// Where a lingering close of this thread has the kernel drop a caller's bytes. MSG_TRUNC copies
// nothing into it, but the call still names a buffer that it may write: one shared by every
// thread (a null one too) is a data race as the ThreadSanitizer sees it, so each thread has its
// own, made at its first lingering close. Its pages are never written, so never resident.
char* drainSink() {
  thread_local std::unique_ptr<char[]> sink;
  if (!sink) sink = std::make_unique_for_overwrite<char[]>(kDrainPerWakeUp);
  return sink.get();
}

// What the caller of an answer that closes its connection may still send and have dropped, within
// a second, before the connection closes: the rest of a refused header block, or a request sent
// behind the answered one.
constexpr std::size_t kDrainAfterAnswer = 8 << 20;
constexpr auto kLingerAfterAnswer = std::chrono::seconds(1);
// A request answered before its body was read in full (refused on its header, on the body budget,
// too large or too slow) has the rest of that body dropped, up to the body limit, before the
// connection closes: a plain client sends all of it before it reads the answer, and a close with
// bytes unread resets the connection, which may erase the answer before the client reads it. The
// caller may go this long without sending, and has this long in all.
constexpr auto kLingerIdleForBody = std::chrono::seconds(5);
constexpr auto kLingerForBody = std::chrono::seconds(30);
// The size from which a chunked body is given room for the body limit (see roomForChunkedBody):
// one read step, so that smaller ones cost no mapping of their own.
constexpr std::size_t kChunkedBodyRoomFrom = 64 << 10;
// The most room a body is given before its bytes arrive (its announced length, or a chunked
// body's limit); a larger body, possible only under a larger body limit or none, grows as it
// arrives instead of reserving what a caller announced.
constexpr std::uint64_t kMostBodyRoom = std::uint64_t{1} << 30;
// The Retry-After of a body refused for want of room in the body budget, in seconds.
constexpr std::string_view kRoomRetryAfter = "5";

// Set while a handler worker writes an answer itself (see Session::answerFromWorker).
thread_local bool answeringOnWorker = false;

bool bodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

errors::Error foreignError(const boost::system::error_code& ec, std::string message) {
  return errors::WrapForeign({ec.message(), std::error_code(ec.value(), std::system_category())}, errors::ErrServer,
                             std::move(message));
}

bool isTokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// One coding of a Transfer-Encoding list, and whether it carried parameters.
struct TransferCoding {
  std::string_view name;
  bool parameters = false;
};

// Reads one header line's list of codings onto the others: false when the line is no such list
// (an empty element, a coding or parameter that is no token, a quoted text left open). A quoted
// parameter value may hold commas and semicolons, so the line is read a character at a time
// rather than split.
bool readTransferCodings(std::string_view line, std::vector<TransferCoding>& codings) {
  std::size_t at = 0;
  auto blanks = [&] {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  };
  auto token = [&] {
    const std::size_t start = at;
    while (at < line.size() && isTokenChar(static_cast<unsigned char>(line[at]))) ++at;
    return line.substr(start, at - start);
  };
  auto quoted = [&] {
    for (++at; at < line.size(); ++at) {
      const auto c = static_cast<unsigned char>(line[at]);
      if (c == '"') {
        ++at;
        return true;
      }
      if (c == '\\' && ++at == line.size()) return false;
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return false;
  };
  for (;;) {
    blanks();
    TransferCoding coding{token()};
    if (coding.name.empty()) return false;
    blanks();
    while (at < line.size() && line[at] == ';') {
      ++at;
      blanks();
      if (token().empty()) return false;
      blanks();
      if (at == line.size() || line[at] != '=') return false;
      ++at;
      blanks();
      if ((at < line.size() && line[at] == '"') ? !quoted() : token().empty()) return false;
      blanks();
      coding.parameters = true;
    }
    codings.push_back(coding);
    if (at == line.size()) return true;
    if (line[at] != ',') return false;
    ++at;
  }
}

// The refusal of a request whose Transfer-Encoding, all its lines taken as one list, is anything
// but chunked alone: a body framed any other way is one that a proxy in front may frame otherwise,
// and the bytes it takes for the body are then read here as a request of their own. A list that
// ends in chunked after codings this server does not decode is well formed but not implemented;
// any other list leaves the body's end unknown. None for a request without the header.
errors::Error badTransferEncoding() {
  return errors::New(errors::ErrInvalidRequest, "malformed request: bad Transfer-Encoding");
}

std::optional<errors::Error> transferEncodingRefusal(const Headers& header) {
  const auto& lines = header.Values("Transfer-Encoding");
  if (lines.empty()) return std::nullopt;
  std::vector<TransferCoding> codings;
  bool wellFormed = true;
  for (const auto& line : lines) wellFormed = wellFormed && readTransferCodings(line, codings);
  auto chunked = [](const TransferCoding& c) {
    return beast::iequals(beast::string_view(c.name.data(), c.name.size()), "chunked");
  };
  if (!wellFormed || std::ranges::count_if(codings, chunked) != 1 || !chunked(codings.back()) ||
      codings.back().parameters)
    return badTransferEncoding();
  if (codings.size() == 1) return std::nullopt;
  return errors::New(errors::ErrNotImplemented, "transfer codings other than chunked are not implemented");
}

// Reads a request into our own header list and body text. The library's own header container
// keeps a field of at most 64 KiB and throws on a longer one; here only the header block limit
// counts, and the body limit is the parser's.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers header;
  std::string body;
  // The answer to a request refused on its framing once its header was read (see
  // transferEncodingRefusal); the parse then fails with bad_transfer_encoding.
  std::optional<errors::Error> framingRefusal;

 private:
  void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText, int v,
                       beast::error_code&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = http::error::bad_method; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    header.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& ec) override {
    framingRefusal = transferEncodingRefusal(header);
    // The list passed, so it is chunked alone; the body is read as chunked only if the parser
    // found it so too, and a list it reads otherwise is refused rather than taken as no body.
    if (!framingRefusal && header.Has("Transfer-Encoding") && !chunked())
      framingRefusal = badTransferEncoding();
    if (framingRefusal) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    // The limit was checked against the announced length; growth beyond it is the parser's to stop.
    if (length) body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
  }
  std::size_t on_body_impl(beast::string_view bytes, beast::error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, beast::error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

void setRequestLimits(RequestParser& parser, std::size_t headerBytes) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headerBytes, UINT32_MAX)));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

// The request a parsed head makes, as every handler sees it: the parser's texts moved out of it,
// or copied when it is passed as const (a head the handler sees before the body is read).
template <class Parser>
void fillRequest(Request& req, Parser&& parser) {
  req.Method = std::forward<Parser>(parser).method;
  SetRequestTarget(req, parser.target);
  req.Header = std::forward<Parser>(parser).header;
  req.Host = req.Header.Get("Host");
  req.Proto = parser.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
}

// The answer to a request that found every worker busy and the queue full.
void answerBusy(BufferedResponse& res) {
  res.Header().Set("Content-Type", "application/json; charset=utf-8");
  res.WriteHeader(503);
  (void)res.Write(errors::New(errors::ErrUnavailable, "server is busy, try again later").Text() + "\n");
}

// The answer to a request the connection could not read: its record and status.
errors::Error unreadableRequest(const RequestParser& parser, const beast::error_code& ec) {
  if (parser.framingRefusal) return *parser.framingRefusal;
  if (ec == http::error::header_limit) return errors::New(ErrHeaderTooLarge, "request header too large");
  return errors::New(errors::ErrInvalidRequest, "malformed request: " + ec.message());
}

// Whether a failed read means the caller went away or was too slow, which needs no answer.
bool callerGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::bad_descriptor ||
         ec == asio::error::broken_pipe;
}

}  // namespace

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string HeaderValueText(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

errors::Result<Request> ParseRequest(std::string_view bytes, std::size_t maxHeaderBytes, std::uint64_t maxBodyBytes) {
  try {
    RequestParser parser;
    setRequestLimits(parser, maxHeaderBytes);
    beast::error_code ec;
    // The head alone first, as the listener reads it.
    std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == http::error::need_more) ec = http::error::partial_message;
    bool tooLarge = false;
    if (!ec && !parser.is_done()) {
      auto length = parser.content_length();
      tooLarge = length && *length > maxBodyBytes;
      parser.body_limit(maxBodyBytes);
      parser.eager(true);
      while (!tooLarge && !parser.is_done()) {
        if (bytes.empty()) {
          parser.put_eof(ec);
          break;
        }
        used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
        bytes.remove_prefix(used);
        if (ec == http::error::need_more) {
          ec = {};
          if (used == 0) bytes = {};
          continue;
        }
        if (ec) break;
      }
      if (ec == http::error::body_limit) {
        tooLarge = true;
        ec = {};
      }
    }
    if (ec) return std::unexpected(unreadableRequest(parser, ec));
    Request req;
    fillRequest(req, std::move(parser));
    if (tooLarge)
      req.SetBodyTooLarge();
    else
      req.SetBody(std::move(parser.body));
    return req;
  } catch (const std::exception& e) {
    return std::unexpected(errors::Wrap(e, errors::ErrInvalidRequest, "malformed request"));
  }
}

// --- Server and its connections --------------------------------------------------------------

class Session;

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  Impl(std::string n, Engine* e, Handler h, HTTPServerOptions o)
      : name(std::move(n)), engine(e), handler(std::move(h)), options(std::move(o)) {}

  void accept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  // Takes the session on unless the listener was closed at once; false when it was closed instead.
  bool adopt(const std::shared_ptr<Session>& session);
  void acceptBacklog();
  void stop(std::optional<errors::Error> err);
  void sessionEnded(const std::shared_ptr<Session>& s);
  void requestDone();

  std::string name;
  // Owned by the listener object, which outlives every use of it here: connections only run on
  // the engine's own threads.
  Engine* engine;
  Handler handler;
  HTTPServerOptions options;

  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retryTimer;
  std::chrono::milliseconds retryDelay{0};

  mutable std::mutex mu;
  std::condition_variable cv;
  std::string local;
  bool serving = false;
  bool stopped = false;
  bool shuttingDown = false;
  // Set by Close: a connection accepted afterwards is closed at once, where a graceful stop still
  // serves what was already waiting in the backlog.
  bool closedAtOnce = false;
  // Set with either of the two above, for the connections to read without the lock: each request
  // would otherwise take the one lock of the listener several times, from every thread.
  std::atomic<bool> closing{false};
  // Set by Drain: every answer closes its connection, while the listener still takes new ones.
  std::atomic<bool> draining{false};
  std::optional<errors::Error> serveErr;
  std::set<std::shared_ptr<Session>> sessions;
  std::atomic<std::size_t> inFlight{0};
  // An accept is under way: a connection it takes may reach the listener's set only after the
  // backlog was taken in, and a graceful stop waits for it.
  std::atomic<bool> acceptPending{false};
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<HTTPServer::Impl> srv, tcp::socket socket)
      : srv_(std::move(srv)), stream_(std::move(socket)), bodyTimer_(stream_.get_executor()),
        roomTimer_(stream_.get_executor()) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : endpointText(ep);
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

  // Whether a request is being served on the connection, or a graceful stop has closed it
  // between two requests; the two claims race, and exactly one wins.
  enum State : int { Waiting, Serving, Stopped };
  std::atomic<int> state{Waiting};
  // No request has been served on the connection yet: its caller has sent, or is sending, a request
  // that no other process has seen, so a graceful stop gives it time to arrive instead of closing.
  std::atomic<bool> fresh{true};

  // Closes the connection if it is waiting for another request; false when one is being served.
  bool CloseIfWaiting() {
    int expected = Waiting;
    if (!state.compare_exchange_strong(expected, Stopped)) return false;
    Close();
    return true;
  }

  // Closes the connection from any thread.
  void Close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->shutdownSocket(); });
  }

 private:
  // Runs one step of the connection. Nothing a step throws leaves it: the failure is logged once
  // and the connection closed, and the listener goes on serving the others.
  template <class Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      fail(errors::Wrap(e, errors::ErrServer, "connection failed"));
    } catch (...) {
      fail(errors::New(errors::ErrServer, "connection failed"));
    }
  }

  void fail(const errors::Error& err) {
    if (srv_->options.ConnectionError) {
      try {
        srv_->options.ConnectionError(err, remote_);
      } catch (...) {
      }
    }
    finishRequest();
    end();
  }

  // The request counted in flight is over, answered or not.
  void finishRequest() {
    if (!active_) return;
    active_ = false;
    // A body refused or given up is still in the parser: its memory goes with its share, not when
    // the connection's lingering close ends a second later.
    if (parser_) std::string().swap(parser_->body);
    bodyShare_.Release();
    srv_->requestDone();
  }

  void readHeader() {
    parser_.emplace();
    setRequestLimits(*parser_, srv_->options.MaxHeaderBytes);
    auto timeout = first_ ? srv_->options.ReadHeaderTimeout : srv_->options.IdleTimeout;
    if (timeout.count() > 0)
      stream_.expires_after(timeout);
    else
      stream_.expires_never();
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->guarded([&] { self->onHeader(ec); });
    });
  }

  void onHeader(beast::error_code ec) {
    first_ = false;
    if (ec) {
      if (callerGone(ec)) return end();
      auto err = unreadableRequest(*parser_, ec);
      // Whatever follows a header refused (its framing among it) is no body this connection
      // knows the length of: the lingering close drops only what follows any closing answer, never
      // a body limit's worth counted from the parser's guess or the previous request's limit.
      parser_.reset();
      return refuse(err);
    }
    // A graceful stop closed the connection between two requests before this one came in.
    if (!markActive()) return end();
    stream_.expires_never();
    roomWaited_ = {};

    std::int64_t limit = srv_->options.MaxBodySize ? srv_->options.MaxBodySize() : 0;
    if (limit <= 0) limit = std::numeric_limits<std::int64_t>::max();
    bodyLimit_ = static_cast<std::uint64_t>(limit);
    auto contentLength = parser_->content_length();
    if (contentLength && *contentLength > static_cast<std::uint64_t>(limit)) return dispatch(true);
    parser_->body_limit(static_cast<std::uint64_t>(limit));
    if (parser_->is_done()) return dispatch(false);

    // A caller that waits for our word before it sends its body has sent none yet.
    expectsContinue_ = beast::iequals(parser_->header.Get("Expect"), "100-continue");
    if (!expectsContinue_ && bodyFromBuffer()) return;
    if (srv_->options.AdmitBeforeBody) return admit();
    startBody();
  }

  // A body that came in with the header (a small form, mostly) is parsed from the buffer at once:
  // the read's completion would cost the event loop one more turn. True when the request went on
  // as the read's completion would have sent it; false leaves the rest to the read.
  bool bodyFromBuffer() {
    parser_->eager(true);
    beast::error_code ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) return false;
      if (ec == http::error::body_limit) return dispatch(true), true;
      if (ec) return abandon(), true;
      if (used == 0) return false;
    }
    if (!parser_->is_done()) return false;
    dispatch(false);
    return true;
  }

  // Runs the handler on the header alone (see HTTPServerOptions::AdmitBeforeBody): a caller it
  // refuses has nothing of its body read, and holds no part of the body budget.
  void admit() {
    auto head = std::make_shared<Request>();
    fillRequest(*head, std::as_const(*parser_));
    head->RemoteAddr = remote_;
    head->SetBodyPending();
    auto [ctx, cancel] = request::Context().WithCancel();
    head->Ctx = ctx;
    cancel_ = cancel;
    isHead_ = head->Method == "HEAD";
    auto res = std::make_shared<BufferedResponse>();
    auto self = shared_from_this();
    const bool queued = srv_->engine->TrySubmit([self, head, res] {
      self->runHandler(*head, *res);
      asio::post(self->stream_.get_executor(), [self, head, res] {
        self->guarded([&] { self->onAdmission(*head, *res); });
      });
    });
    if (!queued) {
      answerBusy(*res);
      write(*res, false);
    }
  }

  void onAdmission(const Request& head, BufferedResponse& res) {
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    {
      std::lock_guard lock(socketMu_);
      // The connection was closed meanwhile (a stop): the request ends unanswered.
      if (closed_) return abandonWaiting();
    }
    if (head.BodyAdmitted()) return startBody();
    // Answered on its header (refused, or no such route): the body stays in the socket and the
    // connection closes after the answer.
    write(res, false);
  }

  void startBody() {
    // Room for all the body announces, so that it is never copied while it grows: its pages are
    // only the process's once its bytes arrive (a large reservation is a mapping of its own), and
    // a body that doubled its room as it grew held the old and the new copy at once.
    if (auto length = parser_->content_length();
        length && *length > parser_->body.capacity() && *length <= kMostBodyRoom)
      parser_->body.reserve(static_cast<std::size_t>(*length));
    bodyStart_ = std::chrono::steady_clock::now();
    bodyPaused_ = {};
    startBodyClock();
    if (expectsContinue_) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](beast::error_code wec, std::size_t) {
                          self->guarded([&] {
                            if (wec) return self->abandon();
                            self->readBody();
                          });
                        });
      return;
    }
    // What came with the header is held from now on, like what follows it.
    chargeAndRead();
  }

  // Reads the body a step at a time (what the socket holds, some 64 KiB at most), charging what
  // arrived to the body budget after each step: a caller holds room for the bytes it really sent,
  // never for those it only announced.
  void readBody() {
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->guarded([&] { self->onBodyBytes(ec); });
    });
  }

  void onBodyBytes(beast::error_code ec) {
    if (bodyLate_) return refuseLateBody();
    if (ec == http::error::body_limit) return dispatch(true);
    if (ec) return abandon();
    if (parser_->is_done()) return dispatch(false);
    chargeAndRead();
  }

  // Charges the bytes of the body that arrived since the last charge (the share holds the bytes
  // charged so far), then reads on.
  void chargeAndRead() {
    roomForChunkedBody();
    const std::uint64_t arrived = parser_->body.size();
    const std::uint64_t fresh = arrived - std::min<std::uint64_t>(arrived, bodyShare_.Bytes());
    if (bodies().TryGrow(bodyShare_, fresh)) return readBody();
    // No room for what came: the connection reads no more until there is, and the caller is held
    // back by flow control. The wait does not count against the body's rate.
    pauseBodyClock();
    waitForRoom(fresh, [this] {
      resumeBodyClock();
      readBody();
    });
  }

  // A chunked body's room doubles as it grows, and the copies it leaves below the allocator's
  // mapping threshold stay resident in the I/O thread's arena: after thirty-two 15 MB chunked
  // bodies, each I/O thread's arena held some 3.5 MB, the server 61 MB at rest instead of 24. Once
  // past its first read step, it gets room for the body limit at once, which, like an announced
  // length's, takes memory only as its bytes arrive.
  void roomForChunkedBody() {
    auto& body = parser_->body;
    if (parser_->content_length() || body.size() < kChunkedBodyRoomFrom || body.capacity() >= bodyLimit_ ||
        bodyLimit_ > kMostBodyRoom)
      return;
    body.reserve(static_cast<std::size_t>(bodyLimit_));
  }

  // The time a body is due: the grace and a second for every BodyMinRate bytes received, never
  // later than the body timeout; the waits for room in the budget are added to both.
  std::chrono::steady_clock::time_point bodyDue() const {
    const auto& o = srv_->options;
    const auto start = bodyStart_ + bodyPaused_;
    auto due = std::chrono::steady_clock::time_point::max();
    if (o.BodyTimeout.count() > 0) due = start + o.BodyTimeout;
    if (o.BodyMinRate > 0) {
      // In seconds as a double: received bytes over a rate of one would overflow nanoseconds.
      const double allowed = std::chrono::duration<double>(o.BodyRateGrace).count() +
                             static_cast<double>(parser_ ? parser_->body.size() : 0) / static_cast<double>(o.BodyMinRate);
      const double bound = std::chrono::duration<double>(due - start).count();
      if (allowed < bound)
        due = start + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(allowed));
    }
    return due;
  }

  // Bounds the read of a body: a caller trickling one would otherwise hold its connection, what
  // it sent, and the request counted in flight, for as long as it likes. The stream's own time-out
  // would close the socket, leaving no way to answer, so a timer of its own cancels the read
  // instead. The timer is set for the due time known now and, when it fires, set again for the
  // later due time the bytes received meanwhile earned: no step of the read touches it.
  void startBodyClock() {
    if (parser_->is_done()) return;
    const auto due = bodyDue();
    if (due == std::chrono::steady_clock::time_point::max()) return;
    const std::uint64_t round = ++bodyRound_;
    bodyTimer_.expires_at(due);
    bodyTimer_.async_wait([self = shared_from_this(), round](const boost::system::error_code& ec) {
      self->guarded([&] {
        // A body that came in meanwhile started another round (or none): the socket is no longer
        // this timer's.
        if (ec || round != self->bodyRound_) return;
        if (std::chrono::steady_clock::now() < self->bodyDue()) return self->startBodyClock();
        self->bodyLate_ = true;
        boost::system::error_code ignored;
        self->stream_.socket().cancel(ignored);
      });
    });
  }

  void stopBodyClock() {
    ++bodyRound_;
    bodyTimer_.cancel();
  }

  void pauseBodyClock() {
    stopBodyClock();
    pausedAt_ = std::chrono::steady_clock::now();
  }

  void resumeBodyClock() {
    bodyPaused_ += std::chrono::steady_clock::now() - pausedAt_;
    startBodyClock();
  }

  void refuseLateBody() {
    stopBodyClock();
    bodyLate_ = false;
    finishRequest();
    refuse(errors::New(ErrRequestTimeout, "request body not received in time"));
  }

  bool stopping() { return srv_->closing.load(); }
  // A draining or stopping listener keeps no connection alive after its answer: a balancer that
  // still sends requests then sends each on a connection it knows will close, never on one that
  // could close under it while idle.
  bool endsAfterAnswer() { return srv_->closing.load() || srv_->draining.load(); }

  BodyBudget& bodies() { return srv_->engine->impl().bodies; }

  // Waits for the bytes more for the request's share of the body budget; next runs on the
  // connection's strand once it has them. A request still without room after half its time in all
  // (see HTTPServerOptions::RequestTimeout), or one that gives way to an older body (see
  // BodyBudget::Wait), is answered 503 and gives back what it held.
  void waitForRoom(std::uint64_t bytes, std::function<void()> next) {
    afterRoom_ = std::move(next);
    roomWaitStart_ = std::chrono::steady_clock::now();
    roomWaiter_ = bodies().Wait(std::move(bodyShare_), bytes, [self = shared_from_this()](bool granted) {
      asio::post(self->stream_.get_executor(), [self, granted] { self->guarded([&] { self->onRoom(granted); }); });
    });
    const auto allowance = srv_->options.RequestTimeout / 2 - roomWaited_;
    roomTimer_.expires_after(std::max<std::chrono::nanoseconds>(allowance, std::chrono::nanoseconds(0)));
    roomTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->guarded([&] { self->onRoomTimeout(ec); });
    });
  }

  void onRoom(bool granted) {
    if (!roomWaiter_) return;
    bodyShare_ = roomWaiter_->Take();
    roomWaiter_.reset();
    roomTimer_.cancel();
    roomWaited_ += std::chrono::steady_clock::now() - roomWaitStart_;
    auto next = std::move(afterRoom_);
    afterRoom_ = nullptr;
    {
      std::lock_guard lock(socketMu_);
      // The connection was closed meanwhile (a stop): the request ends unanswered.
      if (closed_) return abandonWaiting();
    }
    if (!granted) return refuseForRoom();
    next();
  }

  void onRoomTimeout(const boost::system::error_code& ec) {
    // Granted meanwhile: onRoom has run, or is about to.
    if (!roomWaiter_) return;
    bool closed = false;
    {
      std::lock_guard lock(socketMu_);
      closed = closed_;
    }
    if (ec && !closed) return;
    if (!bodies().Cancel(roomWaiter_)) return;
    roomWaiter_.reset();
    afterRoom_ = nullptr;
    if (closed) return abandonWaiting();
    refuseForRoom();
  }

  void refuseForRoom() {
    stopBodyClock();
    finishRequest();
    refuse(errors::New(errors::ErrUnavailable, "server is busy with other request bodies, try again later"),
           kRoomRetryAfter);
  }

  void abandonWaiting() {
    stopBodyClock();
    finishRequest();
    srv_->sessionEnded(shared_from_this());
  }

  // A request that came in is served even when the listener began to stop meanwhile: only a
  // stop that already closed the connection between two requests turns it away. The count goes up
  // first, so that Shutdown, seeing the connection serving, also sees a request to wait for.
  bool markActive() {
    ++srv_->inFlight;
    active_ = true;
    int expected = Waiting;
    if (!state.compare_exchange_strong(expected, Serving)) {
      finishRequest();
      return false;
    }
    return true;
  }

  // The request was taken into account but will not be answered (the caller went away while its
  // body was read).
  void abandon() {
    stopBodyClock();
    finishRequest();
    end();
  }

  // The body is in (or over the limit): before it is decoded, its share grows from the bytes that
  // arrived to what decoding them takes (BodyCharge).
  void dispatch(bool tooLarge) {
    stopBodyClock();
    if (tooLarge) {
      bodyShare_.Release();
      return dispatchRequest(true);
    }
    const std::uint64_t charge = BodyCharge(parser_->body.size(), bodies().Limit());
    const std::uint64_t more = charge - std::min(charge, bodyShare_.Bytes());
    if (bodies().TryGrow(bodyShare_, more)) return dispatchRequest(false);
    waitForRoom(more, [this] { dispatchRequest(false); });
  }

  void dispatchRequest(bool tooLarge) {
    auto req = std::make_shared<Request>();
    const bool wantsKeepAlive = parser_->keep_alive();
    fillRequest(*req, std::move(*parser_));
    req->RemoteAddr = remote_;
    // A request that waited for room for its body has that wait counted in its time.
    auto [ctx, cancel] = roomWaited_.count() > 0 && srv_->options.RequestTimeout.count() > 0
                             ? request::Context().WithDeadline(std::chrono::steady_clock::now() +
                                                               srv_->options.RequestTimeout - roomWaited_)
                             : request::Context().WithCancel();
    req->Ctx = ctx;
    cancel_ = cancel;
    if (tooLarge)
      req->SetBodyTooLarge();
    else
      req->SetBody(std::move(parser_->body));
    bool keepAlive = wantsKeepAlive && !tooLarge;
    isHead_ = req->Method == "HEAD";

    auto res = std::make_shared<BufferedResponse>();
    if (tooLarge) res->CloseAfterAnswer();
    if (!tooLarge && srv_->options.AnswerAtOnce && srv_->options.AnswerAtOnce(*req)) {
      runHandler(*req, *res);
      return write(*res, keepAlive);
    }
    auto self = shared_from_this();
    const auto queuedAt = std::chrono::steady_clock::now();
    bool queued = srv_->engine->TrySubmit([self, req, res, keepAlive, queuedAt] {
      if (std::chrono::steady_clock::now() - queuedAt >= kQueueWaitWorthACheck && self->callerReset(*req)) {
        asio::post(self->stream_.get_executor(), [self] { self->guarded([&] { self->abandon(); }); });
        return;
      }
      self->runHandler(*req, *res);
      self->guarded([&] { self->answerFromWorker(res, keepAlive); });
    });
    if (!queued) {
      answerBusy(*res);
      write(*res, keepAlive);
    }
  }
  // Whether the caller of a read reset the connection before a worker took the request up: no
  // answer can reach it, so the handler is not run. Callers that send reads and reset at once, in
  // a loop, otherwise keep the workers and the database busy for nobody, and every I/O thread,
  // the health check's among them, then waits for a processor behind that work (measured: most of
  // the health check's slow answers were its I/O thread waiting, preempted, for a processor).
  // Writes still run, since their caller may count on them; a caller that only closed its sending
  // side still gets its answer. Only a request that waited for a worker is looked at (see
  // kQueueWaitWorthACheck).
  bool callerReset(const Request& req) {
    if (req.Method != "GET" && req.Method != "HEAD") return false;
    std::lock_guard lock(socketMu_);
    if (closed_) return false;
    char byte;
    const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && errno == ECONNRESET;
  }

  void runHandler(Request& req, BufferedResponse& res) {
    try {
      srv_->handler(res, req);
    } catch (const std::exception& e) {
      if (!res.Written()) {
        res.Header().Set("Content-Type", "application/json; charset=utf-8");
        res.WriteHeader(500);
        (void)res.Write(errors::Wrap(e, errors::ErrServer, "request handler failed").Text() + "\n");
      }
    }
  }

  // The answer is sent once: its body moves into the message instead of being copied.
  void write(BufferedResponse& res, bool keepAlive) {
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
    int status = res.Status() == 0 ? 200 : res.Status();
    keepAlive = keepAlive && !res.CloseRequested() && !endsAfterAnswer();
    response_.emplace();
    auto& out = *response_;
    try {
      out.version(11);
      out.result(static_cast<unsigned>(status));
      bool hasType = false;
      for (const auto& field : res.ResponseHeaders().Fields()) {
        if (HeaderNameEqual(field.Name, "Content-Length") || HeaderNameEqual(field.Name, "Connection") ||
            HeaderNameEqual(field.Name, "Transfer-Encoding"))
          continue;
        // Every answer header of every route, the proxy's copied ones included, is written here
        // and only here: a name that is not a token is dropped, a value loses its line breaks.
        if (!ValidHeaderName(field.Name)) continue;
        if (HeaderNameEqual(field.Name, "Content-Type")) hasType = true;
        for (const auto& value : field.Values) out.insert(field.Name, HeaderValueText(value));
      }
      out.set(http::field::date, httpDate());
      if (bodyForbidden(status)) {
        out.body().clear();
      } else {
        if (!hasType && !res.Body().empty()) out.set(http::field::content_type, sniffContentType(res.Body()));
        out.set(http::field::content_length, std::to_string(res.Body().size()));
        if (!isHead_) out.body() = res.TakeBody();
      }
      out.keep_alive(keepAlive);
    } catch (const std::exception&) {
      out = {};
      out.version(11);
      out.result(500);
      out.set(http::field::content_length, "0");
      out.keep_alive(false);
      keepAlive = false;
    }
    send(keepAlive);
  }

  // The answer of a handler, from its worker thread. What the connection takes at once (the usual
  // case: a keep-alive connection with room in its send buffer) the worker writes itself, and it
  // starts the read of the next request, so that no I/O thread is woken for the answer; whatever
  // does not go out at once is left to the connection's I/O thread.
  void answerFromWorker(const std::shared_ptr<BufferedResponse>& res, bool keepAlive) {
    std::unique_lock lock(socketMu_);
    if (closed_) {
      lock.unlock();
      asio::post(stream_.get_executor(),
                 [self = shared_from_this(), res, keepAlive] { self->guarded([&] { self->write(*res, keepAlive); }); });
      return;
    }
    answeringOnWorker = true;
    struct Reset {
      ~Reset() { answeringOnWorker = false; }
    } reset;
    write(*res, keepAlive);
  }

  void send(bool keepAlive) {
    serializer_.emplace(*response_);
    if (answeringOnWorker) {
      if (sendNow()) return written({}, keepAlive);
      asio::post(stream_.get_executor(),
                 [self = shared_from_this(), keepAlive] { self->guarded([&] { self->sendRest(keepAlive); }); });
      return;
    }
    sendRest(keepAlive);
  }

  void sendRest(bool keepAlive) {
    http::async_write(stream_, *serializer_, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
      self->guarded([&] { self->written(ec, keepAlive); });
    });
  }

  // One non-blocking send of the serialised answer; true when all of it went out. The rest, and
  // any failure, is for the asynchronous write to finish or report.
  bool sendNow() {
    const int fd = stream_.socket().native_handle();
    while (!serializer_->is_done()) {
      std::array<iovec, 16> parts{};
      std::size_t count = 0;
      std::size_t total = 0;
      beast::error_code ec;
      serializer_->next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto buffer : beast::buffers_range_ref(buffers)) {
          if (count == parts.size()) break;
          parts[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
          total += buffer.size();
        }
      });
      if (ec || total == 0) return false;
      msghdr message{};
      message.msg_iov = parts.data();
      message.msg_iovlen = count;
      ssize_t sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      while (sent < 0 && errno == EINTR) sent = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent <= 0) return false;
      serializer_->consume(static_cast<std::size_t>(sent));
      if (static_cast<std::size_t>(sent) < total) return false;
    }
    return true;
  }

  void written(beast::error_code ec, bool keepAlive) {
    serializer_.reset();
    response_.reset();
    fresh = false;
    int serving = Serving;
    state.compare_exchange_strong(serving, Waiting);
    finishRequest();
    if (ec) return end();
    if (!keepAlive || stopping()) return lingeringClose();
    readHeader();
  }

  // The connection's own answer to a request it could not read: the error record as JSON, then
  // the close.
  void refuse(const errors::Error& err, std::string_view retryAfter = {}) {
    if (srv_->options.ConnectionError) srv_->options.ConnectionError(err, remote_);
    response_.emplace();
    auto& out = *response_;
    out.version(11);
    out.result(static_cast<unsigned>(err.Status));
    out.set(http::field::content_type, "application/json; charset=utf-8");
    out.set(http::field::date, httpDate());
    out.set(http::field::connection, "close");
    if (!retryAfter.empty()) out.set(http::field::retry_after, beast::string_view(retryAfter.data(), retryAfter.size()));
    out.body() = err.Text() + "\n";
    out.prepare_payload();
    http::async_write(stream_, out, [self = shared_from_this()](beast::error_code, std::size_t) {
      self->guarded([&] {
        self->response_.reset();
        self->lingeringClose();
      });
    });
  }

  // The bytes of the request's body still to come from the caller when it was answered before the
  // body was read in full, up to the body limit: the rest of what its Content-Length announced, or
  // the limit for a chunked body. 0 for a body read whole, or a request never parsed to its header.
  std::uint64_t unreadBody() const {
    if (!parser_ || !parser_->is_header_done() || parser_->is_done()) return 0;
    if (!parser_->content_length()) return bodyLimit_;
    const std::uint64_t rest = parser_->content_length_remaining().value_or(0);
    const std::uint64_t buffered = buffer_.size();
    return std::min(rest - std::min(rest, buffered), bodyLimit_);
  }

  // Stops sending and reads what the caller still sends, so that a caller still writing a refused
  // body or header block reads the answer instead of a reset: closing a socket with unread bytes
  // resets the connection, and the caller's side may then drop the answer before it was read. The
  // bytes are dropped in the kernel (see discardPending), a bounded amount each wake-up, so a
  // caller that keeps sending cannot hold the I/O thread; the wait is bounded in bytes and time
  // (see kLingerForBody and kDrainAfterAnswer).
  void lingeringClose() {
    const std::uint64_t owed = unreadBody();
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drainLeft_ = owed > 0 ? owed : kDrainAfterAnswer;
    lingerIdle_ = owed > 0 ? kLingerIdleForBody : kLingerAfterAnswer;
    lingerEnds_ = std::chrono::steady_clock::now() + (owed > 0 ? kLingerForBody : kLingerAfterAnswer);
    // The header block of a refused request is not needed any more; it may be as large as the limit.
    buffer_ = beast::flat_buffer();
    drainMore();
  }

  void drainMore() {
    // The wait for readability goes through the stream for its time-out; what it reads is dropped.
    stream_.expires_at(std::min(lingerEnds_, std::chrono::steady_clock::now() + lingerIdle_));
    stream_.async_read_some(asio::buffer(drainScratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->guarded([&] {
        if (ec || n >= self->drainLeft_) return self->end();
        self->drainLeft_ -= n;
        const std::size_t dropped = self->discardPending(std::min(self->drainLeft_, kDrainPerWakeUp));
        if (dropped >= self->drainLeft_) return self->end();
        self->drainLeft_ -= dropped;
        self->drainMore();
      });
    });
  }

  // Drops up to `most` bytes the caller has already sent, without waiting. MSG_TRUNC on a TCP
  // socket discards them in the kernel instead of copying them out: a caller sending a refused
  // 2 MiB header block again and again otherwise cost the I/O thread a copy of every byte it drained.
  std::size_t discardPending(std::size_t most) {
    const int fd = stream_.socket().native_handle();
    char* sink = drainSink();
    most = std::min(most, kDrainPerWakeUp);
    std::size_t dropped = 0;
    while (dropped < most) {
      const ssize_t n = ::recv(fd, sink, most - dropped, MSG_TRUNC | MSG_DONTWAIT);
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    return dropped;
  }

  void shutdownSocket() {
    std::lock_guard lock(socketMu_);
    closed_ = true;
    // A body clock still running would keep the connection, and through it the listener, alive
    // until it ran out; so would a wait for room for a body.
    bodyTimer_.cancel();
    roomTimer_.cancel();
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
  }

  void end() {
    shutdownSocket();
    srv_->sessionEnded(shared_from_this());
  }

  std::shared_ptr<HTTPServer::Impl> srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  // A worker that writes an answer holds it, and so does closing the connection: the two may run
  // on different threads.
  std::mutex socketMu_;
  bool closed_ = false;  // guarded by socketMu_
  std::string remote_;
  request::CancelFunc cancel_;
  // The bound of a body's read (see startBodyClock); its handlers run on the connection's strand.
  asio::steady_timer bodyTimer_;
  std::uint64_t bodyRound_ = 0;
  bool bodyLate_ = false;
  std::array<char, 512> drainScratch_;
  std::uint64_t drainLeft_ = 0;
  std::chrono::seconds lingerIdle_{0};
  std::chrono::steady_clock::time_point lingerEnds_{};
  // The request's body limit (server/max_request_size), as it was when its header came.
  std::uint64_t bodyLimit_ = 0;
  bool first_ = true;
  bool isHead_ = false;
  // A request was counted in flight and its answer is not yet written.
  bool active_ = false;
  // The request's part of the body budget, held until its answer is written; and, while it waits
  // for more room, its place in the budget's queue, the bound of that wait and what follows it.
  BodyBudget::Share bodyShare_;
  std::shared_ptr<BodyBudget::Waiter> roomWaiter_;
  asio::steady_timer roomTimer_;
  std::function<void()> afterRoom_;
  std::chrono::steady_clock::time_point roomWaitStart_{};
  // The request's waits for room so far, which count in its time.
  std::chrono::nanoseconds roomWaited_{0};
  // When the body's read began, and the time it then waited for room (see bodyDue).
  std::chrono::steady_clock::time_point bodyStart_{};
  std::chrono::steady_clock::time_point pausedAt_{};
  std::chrono::nanoseconds bodyPaused_{0};
  bool expectsContinue_ = false;
};

void HTTPServer::Impl::accept() {
  acceptPending = true;
  acceptor->async_accept(asio::make_strand(engine->impl().Next()),
                         [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
                           self->onAccept(ec, std::move(socket));
                         });
}

void HTTPServer::Impl::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (ec) {
    acceptPending = false;
    {
      std::lock_guard lock(mu);
      if (stopped || shuttingDown) return;
    }
    if (ec == asio::error::operation_aborted) return;
    // Running out of descriptors or buffers passes; anything else ends serving.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == asio::error::connection_aborted || ec.value() == ENFILE) {
      retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5) : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
      retryTimer.emplace(engine->impl().First());
      retryTimer->expires_after(retryDelay);
      retryTimer->async_wait([self = shared_from_this()](const boost::system::error_code& tec) {
        if (!tec) self->accept();
      });
      return;
    }
    stop(foreignError(ec, "unable to accept connection"));
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
  const bool adopted = adopt(session);
  acceptPending = false;
  if (!adopted) return;
  session->Start();
  bool more = false;
  {
    std::lock_guard lock(mu);
    more = !stopped && !shuttingDown;
  }
  if (more) accept();
}

bool HTTPServer::Impl::adopt(const std::shared_ptr<Session>& session) {
  std::lock_guard lock(mu);
  // A graceful stop serves the connections accepted up to the listener's close, those still in the
  // backlog then included: their callers sent their requests to this process before its stop.
  if (closedAtOnce || (stopped && !shuttingDown)) {
    session->Close();
    return false;
  }
  sessions.insert(session);
  return true;
}

// Runs on the acceptor's strand, before the acceptor closes: the connections the kernel completed
// but nobody accepted yet would otherwise be reset with the listener.
void HTTPServer::Impl::acceptBacklog() {
  if (!acceptor || !acceptor->is_open()) return;
  boost::system::error_code ec;
  acceptor->non_blocking(true, ec);
  if (ec) return;
  for (;;) {
    tcp::socket socket = acceptor->accept(asio::make_strand(engine->impl().Next()), ec);
    if (ec) break;
    auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
    if (!adopt(session)) break;
    session->Start();
  }
  // Closed at once: a connection coming in after the backlog was read would be reset later anyway,
  // and the accept still under way ends now.
  acceptor->close(ec);
}

void HTTPServer::Impl::stop(std::optional<errors::Error> err) {
  {
    std::lock_guard lock(mu);
    if (!serveErr && err) serveErr = std::move(err);
    stopped = true;
    closing = true;
  }
  if (acceptor) {
    asio::post(acceptor->get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor->close(ignored);
      if (self->retryTimer) self->retryTimer->cancel();
    });
  }
  cv.notify_all();
}

void HTTPServer::Impl::sessionEnded(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(mu);
    sessions.erase(s);
  }
  cv.notify_all();
}

void HTTPServer::Impl::requestDone() {
  std::size_t n = inFlight.load();
  while (n > 0 && !inFlight.compare_exchange_weak(n, n - 1)) {
  }
  if (n != 1 || !closing.load()) return;
  // The last request of a stopping listener: Shutdown may wait for it (and checks the count under
  // the lock, so the notice cannot fall between its check and its wait).
  std::lock_guard lock(mu);
  cv.notify_all();
}

HTTPServer::HTTPServer(std::string name, std::shared_ptr<Engine> engine, Handler handler, HTTPServerOptions options)
    : engine_(engine), impl_(std::make_shared<Impl>(std::move(name), engine.get(), std::move(handler), std::move(options))) {}

HTTPServer::~HTTPServer() {
  (void)Close();
  // Closing connections and the acceptor's last task hold the listener's state, and through its
  // handler the program's objects, the engine among them. They let go here, so that the engine is
  // never torn down on one of its own threads; a request still running gets a bounded wait.
  if (engine_->OnOwnThread()) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (impl_.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

const std::string& HTTPServer::Name() const { return impl_->name; }

errors::Status HTTPServer::Listen(std::string_view address) {
  std::string host;
  std::string port;
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(errors::New(errors::ErrServer, fmt::format("missing port in address {}", address)));
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  // The resolver would take a port over 65535 and listen on what is left of it modulo 65536.
  std::uint16_t number = 0;
  auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || perr != std::errc() || ptr != port.data() + port.size())
    return std::unexpected(errors::New(errors::ErrServer, fmt::format("invalid port in address {}", address)));

  auto& io = impl_->engine->impl().First();
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host.empty()) {
    endpoints.emplace_back(tcp::v6(), number);
    endpoints.emplace_back(tcp::v4(), number);
  } else {
    tcp::resolver resolver(io);
    auto results =
        resolver.resolve(host, std::to_string(number), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(foreignError(ec, fmt::format("unable to resolve address {}", address)));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  boost::system::error_code lastError = boost::system::errc::make_error_code(boost::system::errc::address_not_available);
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(asio::make_strand(io));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      lastError = ec;
      continue;
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (endpoint.protocol() == tcp::v6() && host.empty()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastError = ec;
      // Every-address listening falls back to IPv4 only where IPv6 is missing, never when the
      // port is taken.
      if (ec == asio::error::address_in_use) break;
      continue;
    }
    auto bound = acceptor.local_endpoint(ec);
    std::lock_guard lock(impl_->mu);
    impl_->local = ec ? std::string() : endpointText(bound);
    if (host.empty() && !ec) impl_->local = fmt::format("127.0.0.1:{}", bound.port());
    impl_->acceptor.emplace(std::move(acceptor));
    return {};
  }
  return std::unexpected(foreignError(lastError, fmt::format("unable to listen on {}", address)));
}

std::string HTTPServer::LocalAddress() const {
  std::lock_guard lock(impl_->mu);
  return impl_->local;
}

errors::Status HTTPServer::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped || impl_->shuttingDown) return {};
    if (!impl_->acceptor) return std::unexpected(errors::New(errors::ErrServer, "server is not listening"));
    impl_->serving = true;
  }
  asio::post(impl_->acceptor->get_executor(), [self = impl_] { self->accept(); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
  if (impl_->serveErr) return std::unexpected(*impl_->serveErr);
  return {};
}

errors::Status HTTPServer::Shutdown(const request::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
    impl_->closing = true;
  }
  // The backlog is taken in before the listener closes; the close is queued behind it on the
  // acceptor's strand. The wait for it is bounded and skipped on the engine's own threads, which
  // may be the ones that would run it.
  if (impl_->acceptor) {
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    asio::post(impl_->acceptor->get_executor(), [self = impl_, drained] {
      self->acceptBacklog();
      drained->set_value();
    });
    impl_->stop(std::nullopt);
    if (!engine_->OnOwnThread()) {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      if (done.wait_until(limit) == std::future_status::ready)
        while (impl_->acceptPending && std::chrono::steady_clock::now() < limit)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    impl_->stop(std::nullopt);
  }

  // Connections that served a request and wait for the next are closed: their callers may send it
  // again elsewhere. A connection that has served none yet may carry a request its caller already
  // sent; it gets a short grace for it, and its answer closes it.
  auto now = std::chrono::steady_clock::now();
  std::chrono::nanoseconds grace = kFirstRequestGrace;
  if (auto remaining = ctx.Remaining()) grace = std::min<std::chrono::nanoseconds>(grace, *remaining / 2);
  const auto graceEnds = now + std::max<std::chrono::nanoseconds>(grace, std::chrono::nanoseconds(0));
  auto closeWaiting = [&](bool freshToo) {
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(impl_->mu);
      all.assign(impl_->sessions.begin(), impl_->sessions.end());
    }
    bool freshLeft = false;
    for (const auto& s : all) {
      if (s->fresh && !freshToo) {
        freshLeft = freshLeft || s->state == Session::Waiting;
        continue;
      }
      s->CloseIfWaiting();
    }
    return freshLeft;
  };
  bool freshLeft = closeWaiting(false);

  auto wake = ctx.OnCancel([impl = impl_] { impl->cv.notify_all(); });
  std::unique_lock lock(impl_->mu);
  auto done = [&] { return (impl_->inFlight == 0 && !freshLeft) || ctx.Done(); };
  while (!done()) {
    if (freshLeft) {
      lock.unlock();
      freshLeft = closeWaiting(std::chrono::steady_clock::now() >= graceEnds);
      lock.lock();
      if (done()) break;
    }
    // While first requests may still come, the grace's end is looked for often.
    const std::chrono::nanoseconds step = freshLeft ? std::chrono::milliseconds(10) : std::chrono::milliseconds(100);
    auto remaining = ctx.Remaining();
    if (remaining) {
      if (remaining->count() <= 0) break;
      impl_->cv.wait_for(lock, std::min<std::chrono::nanoseconds>(*remaining, step));
    } else {
      impl_->cv.wait_for(lock, step);
    }
  }
  if (impl_->inFlight > 0) {
    if (ctx.Err() == request::ContextErr::Canceled)
      return std::unexpected(errors::New(errors::ErrContextCanceled, "context canceled"));
    return std::unexpected(errors::New(errors::ErrContextTimeout, "context deadline exceeded"));
  }
  // What is left are connections that finished their last answer and are closing.
  std::vector<std::shared_ptr<Session>> rest(impl_->sessions.begin(), impl_->sessions.end());
  lock.unlock();
  for (const auto& s : rest) s->Close();
  return {};
}

errors::Status HTTPServer::Close() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closedAtOnce = true;
    all.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  impl_->stop(std::nullopt);
  for (const auto& s : all) s->Close();
  return {};
}

void HTTPServer::Drain() { impl_->draining = true; }

std::size_t HTTPServer::InFlight() const {
  std::lock_guard lock(impl_->mu);
  return impl_->inFlight;
}

std::size_t HTTPServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

}  // namespace dravik::server
