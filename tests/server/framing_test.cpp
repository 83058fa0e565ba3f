// A request's framing as the listeners read it: a body is framed by its length or by chunked alone,
// and any other Transfer-Encoding is refused on its header, answered once, and its connection
// closed with nothing after it read as a request.
#include <atomic>
#include <future>

#include "json/json.h"
#include "server/frame_fixture.h"
#include "server/http_server.h"

namespace dravik::server::frametest {
namespace {

using FramingTest = FrameTest;
using namespace std::chrono_literals;

// Far beyond every bound of these tests: a connection one of the listeners below closes within a
// bound was closed by the server's decision, never by one of its time-outs.
constexpr auto kServerTimeouts = 30s;
// How long a test waits for the server to close a connection it answered at once.
constexpr auto kCloseBound = 10s;

// The answers in a connection's bytes, each read by its Content-Length; a last one cut short is
// kept with ok false.
std::vector<RawAnswer> Answers(std::string_view bytes) {
  std::vector<RawAnswer> answers;
  while (!bytes.empty()) {
    RawAnswer a;
    const auto headerEnd = bytes.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos || !bytes.starts_with("HTTP/1.1 ")) {
      answers.push_back(a);
      break;
    }
    std::string_view head = bytes.substr(0, headerEnd);
    bytes.remove_prefix(headerEnd + 4);
    a.status = std::stoi(std::string(head.substr(9, 3)));
    for (auto pos = head.find("\r\n"); pos != std::string_view::npos;) {
      const auto next = head.find("\r\n", pos + 2);
      const auto line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
      const auto colon = line.find(':');
      auto value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      pos = next;
    }
    const std::size_t length = std::stoul("0" + a.Header("Content-Length"));
    a.ok = bytes.size() >= length;
    a.body = std::string(bytes.substr(0, length));
    bytes.remove_prefix(std::min(length, bytes.size()));
    answers.push_back(std::move(a));
  }
  return answers;
}

// A listener set up as the server's own (the handler sees a header before its body is read) around
// one route that counts its runs and answers with the length of the body it read.
struct CountingListener {
  CountingListener() {
    engine = std::make_shared<Engine>(Engine::Options{.IOThreads = 2, .Workers = 2, .Queue = 8});
    HTTPServerOptions options;
    options.ReadHeaderTimeout = kServerTimeouts;
    options.IdleTimeout = kServerTimeouts;
    options.BodyTimeout = kServerTimeouts;
    options.AdmitBeforeBody = true;
    options.MaxBodySize = [] { return std::int64_t{1 << 20}; };
    http = std::make_unique<HTTPServer>(
        "test", engine,
        [this](ResponseWriter& w, Request& r) {
          ++runs;
          if (r.BodyPending()) return r.AdmitBody();
          auto body = r.Body();
          w.WriteHeader(200);
          (void)w.Write(fmt::format("{{\"length\":{}}}\n", body ? body->size() : 0));
        },
        options);
    EXPECT_TRUE(http->Listen("127.0.0.1:0"));
    serving = std::async(std::launch::async, [this] { return http->Serve(); });
  }
  ~CountingListener() {
    (void)http->Close();
    serving.wait();
  }
  std::string Address() const { return http->LocalAddress(); }

  std::atomic<int> runs{0};
  std::shared_ptr<Engine> engine;
  std::unique_ptr<HTTPServer> http;
  std::future<errors::Status> serving;
};

constexpr std::string_view kPipelined = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

std::string Post(std::string_view headers, std::string_view body) {
  return fmt::format("POST /x HTTP/1.1\r\nHost: x\r\n{}\r\n{}", headers, body);
}

struct Framing {
  std::string name;
  std::string request;
  int status;
};

// Transfer-Encoding lists other than chunked alone, and the framings refused before them.
std::vector<Framing> RefusedFramings() {
  const std::string chunkedBody = "3\r\nabc\r\n0\r\n\r\n";
  return {
      {"chunked not last", Post("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"), 400},
      {"no chunked, with a length", Post("Transfer-Encoding: xchunked\r\nContent-Length: 3\r\n", "abc"), 400},
      {"identity alone", Post("Transfer-Encoding: identity\r\n", ""), 400},
      {"empty", Post("Transfer-Encoding: \r\n", chunkedBody), 400},
      {"an empty element", Post("Transfer-Encoding: chunked,\r\n", chunkedBody), 400},
      {"a leading empty element", Post("Transfer-Encoding: , chunked\r\n", chunkedBody), 400},
      {"a quoted coding", Post("Transfer-Encoding: \"chunked\"\r\n", chunkedBody), 400},
      {"chunked with parameters", Post("Transfer-Encoding: chunked;x=1\r\n", chunkedBody), 400},
      {"chunked twice in a line", Post("Transfer-Encoding: chunked, chunked\r\n", chunkedBody), 400},
      {"chunked on two lines", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunkedBody), 400},
      {"chunked, then another line", Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunkedBody), 400},
      {"an empty line, then chunked", Post("Transfer-Encoding: \r\nTransfer-Encoding: chunked\r\n", chunkedBody), 400},
      {"a length beside chunked", Post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", chunkedBody), 400},
      {"chunked beside a length", Post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", chunkedBody), 400},
      {"two lengths", Post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), 400},
      {"a coding before chunked", Post("Transfer-Encoding: gzip, chunked\r\n", chunkedBody), 501},
      {"a coding before chunked, a line each", Post("Transfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n", chunkedBody), 501},
      {"a quoted parameter holding a comma", Post("Transfer-Encoding: gzip;x=\"a, b\" ,\tchunked\r\n", chunkedBody), 501},
  };
}

// The one answer a refused framing gets: the frame's error record, and the connection's close.
void ExpectRefusal(const RawAnswer& a, int status) {
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.status, status);
  EXPECT_EQ(a.Header("Connection"), "close");
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
  auto record = json::ReadAll(a.body);
  ASSERT_TRUE(record) << a.body;
  EXPECT_EQ(record->value("status", 0), status);
  EXPECT_EQ(record->value("code", ""), status == 400 ? "InvalidRequest" : "Development");
}

// Each framing, with a request pipelined behind it: one answer, the connection closed by the
// server, the route never run, the pipelined request never read. ParseRequest gives the same
// verdict.
TEST_F(FramingTest, FramingsOtherThanALengthOrChunkedAloneAreRefusedOnceAndClosed) {
  CountingListener l;
  for (const auto& f : RefusedFramings()) {
    SCOPED_TRACE(f.name);
    Connection c(l.Address());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(f.request + std::string(kPipelined)));
    EXPECT_TRUE(c.ReadToClose(kCloseBound)) << "still open; read: " << c.Received();
    const auto answers = Answers(c.Received());
    ASSERT_EQ(answers.size(), 1u) << c.Received();
    ExpectRefusal(answers.front(), f.status);

    auto parsed = ParseRequest(f.request, 1 << 20, 1 << 20);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Status, f.status);
  }
  EXPECT_EQ(l.runs, 0);
}

// chunked alone, in any case and with blanks around it, frames a body as ever; the request behind
// it on the connection is answered in turn.
TEST_F(FramingTest, ChunkedAloneInAnyCaseFramesTheBody) {
  CountingListener l;
  for (std::string_view te : {"chunked", "CHUNKED", "\t chunked \t", "Chunked"}) {
    SCOPED_TRACE(te);
    const std::string request = Post(fmt::format("Transfer-Encoding: {}\r\n", te), "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    Connection c(l.Address());
    ASSERT_TRUE(c.Send(request + "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(c.ReadToClose(kCloseBound));
    const auto answers = Answers(c.Received());
    ASSERT_EQ(answers.size(), 2u) << c.Received();
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "{\"length\":5}\n");
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_EQ(answers[1].body, "{\"length\":0}\n");

    auto parsed = ParseRequest(request, 1 << 20, 1 << 20);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(*parsed->Body(), "abcde");
  }
}

// A refused framing announces a body of no known end: the connection drops only what follows any
// answer that closes it (a second at most), never a body's worth for as long as the caller sends,
// even when a request before it on the connection set a body limit.
TEST_F(FramingTest, ARefusedFramingOwesNoBody) {
  CountingListener l;
  for (std::string_view te : {"gzip, chunked", "xchunked\r\nContent-Length: 1000000"}) {
    SCOPED_TRACE(te);
    Connection c(l.Address());
    ASSERT_TRUE(c.Send(Post("Content-Length: 2\r\n", "ab")));
    ASSERT_TRUE(c.Send(Post(fmt::format("Transfer-Encoding: {}\r\n", te), "")));
    EXPECT_TRUE(c.ReadToClose(kCloseBound));
    const auto answers = Answers(c.Received());
    ASSERT_EQ(answers.size(), 2u) << c.Received();
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[1].Header("Connection"), "close");
    // A caller that goes on sending a little, often enough to keep a body's lingering close (five
    // seconds between sends, thirty in all) from ending: the connection still ends after the
    // ordinary second.
    bool gone = false;
    const auto start = std::chrono::steady_clock::now();
    while (!gone && std::chrono::steady_clock::now() - start < kCloseBound) {
      std::this_thread::sleep_for(100ms);
      gone = c.Gone();
    }
    EXPECT_TRUE(gone) << "the server still drained the connection after " << kCloseBound.count() << " s";
  }
}

// The server's three listeners read requests alike: each refuses a framing on its header.
TEST_F(FramingTest, EveryListenerRefusesTheFramings) {
  config::Set(config::keys::ProxyAddress, "127.0.0.2:0");
  auto built = NewServer(MemoryLog(mainOut, logger::LogError), MemoryLog(accessOut, logger::LogAccess));
  ASSERT_TRUE(built) << built.error().Text();
  auto server = *built;
  auto serving = std::async(std::launch::async, [&] { return server->Serve(); });
  // Closed on every way out of the test, a failed assertion's too: the wait for Serve ends only then.
  struct Closer {
    std::shared_ptr<Server> server;
    ~Closer() { server->Close(); }
  } closer{server};
  const std::vector<std::string> names = {"api", "internal", "proxy"};
  const auto until = std::chrono::steady_clock::now() + kCloseBound;
  auto listening = [&] {
    return std::ranges::all_of(names, [&](const auto& n) { return !server->ListenAddress(n).empty(); });
  };
  while (!listening() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(listening());
  for (const auto& name : names) {
    for (const Framing& f : {Framing{"400", Post("Transfer-Encoding: chunked, identity\r\n", "0\r\n\r\n"), 400},
                             Framing{"501", Post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 501}}) {
      SCOPED_TRACE(name + " " + f.name);
      Connection c(server->ListenAddress(name));
      ASSERT_TRUE(c.Send(f.request + std::string(kPipelined)));
      EXPECT_TRUE(c.ReadToClose(kCloseBound));
      const auto answers = Answers(c.Received());
      ASSERT_EQ(answers.size(), 1u) << c.Received();
      ExpectRefusal(answers.front(), f.status);
    }
  }
}

}  // namespace
}  // namespace dravik::server::frametest
