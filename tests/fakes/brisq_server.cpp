#include "fakes/brisq_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "fakes/loopback_http.h"

namespace dravik::fakes {
namespace {

using namespace std::chrono_literals;

// A connection opens with one of these two values, which decides the loop that serves it.
constexpr std::uint32_t kCmdMode = 0xCC50CAFE;
constexpr std::uint32_t kDataMode = 0xCC50FACE;
// Two-byte codes of the command link. Those ending in Req come from the client, kHb travels both
// ways, and the rest are answers.
constexpr std::uint16_t kAuthResp = 0xAA00;
constexpr std::uint16_t kError = 0xEEEE;
constexpr std::uint16_t kHbReq = 0x4848;
constexpr std::uint16_t kHb = 0xBEA7;
constexpr std::uint16_t kBindReq = 0xB170;
constexpr std::uint16_t kBind = 0xB171;
constexpr std::uint16_t kUnbindReq = 0x071B;
constexpr std::uint16_t kUnbind = 0x171B;
constexpr std::uint16_t kStatusReq = 0xC7A7;
constexpr std::uint16_t kStatus = 0x57A7;

// Puts the high byte first: 0x1234 becomes the bytes 12 34.
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string be32(std::uint32_t v) { return be16(static_cast<std::uint16_t>(v >> 16)) + be16(static_cast<std::uint16_t>(v)); }

// One recv may return only part of what was asked for, so this loops until n bytes are in. False
// means the stream ended or failed, and the buffer may then be partly filled.
bool readExact(int fd, void* buffer, std::size_t n) {
  auto* p = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::uint8_t> read8(int fd) {
  std::uint8_t v;
  if (!readExact(fd, &v, 1)) return std::nullopt;
  return v;
}
std::optional<std::uint16_t> read16(int fd) {
  std::uint8_t b[2];
  if (!readExact(fd, b, 2)) return std::nullopt;
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}
std::optional<std::uint32_t> read32(int fd) {
  std::uint8_t b[4];
  if (!readExact(fd, b, 4)) return std::nullopt;
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}
std::optional<std::string> readBytes(int fd, std::size_t n) {
  std::string s(n, '\0');
  // A length of zero gives an empty string without touching the socket, so an empty field stays
  // distinct from a broken stream.
  if (n > 0 && !readExact(fd, s.data(), n)) return std::nullopt;
  return s;
}
std::optional<std::string> readShortField(int fd) {
  auto n = read16(fd);
  if (!n) return std::nullopt;
  return readBytes(fd, *n);
}
std::optional<std::string> readByteField(int fd) {
  auto n = read8(fd);
  if (!n) return std::nullopt;
  return readBytes(fd, *n);
}

}  // namespace

// The list of links and the worker share ownership, and the descriptor is closed only when the
// last holder lets go. Its number therefore cannot be reused by a new connection while a thread
// still uses the old one.
struct BrisqServer::Link {
  explicit Link(int f) : fd(f) {}
  ~Link() { ::close(fd); }
  bool Write(const std::string& bytes) {
    // The worker, the heartbeat thread and the test may all write to one link; the lock keeps
    // their frames from mixing, also when send takes a frame in pieces.
    std::lock_guard lock(writeMu);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // This wakes a worker blocked in recv but leaves closing to the destructor. The flag is set
  // first, so liveLinks stops handing out the link.
  void Shutdown() {
    closed.store(true);
    ::shutdown(fd, SHUT_RDWR);
  }

  const int fd;
  std::mutex writeMu;
  std::atomic<bool> command{false};
  std::atomic<bool> data{false};
  std::atomic<bool> authenticated{false};
  std::atomic<bool> closed{false};
};

BrisqServer::BrisqServer() {
  // The socket must exist before the acceptor starts, since that thread polls listenFd_ straight
  // away.
  listen();
  acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  heartbeats_ = std::jthread([this](std::stop_token st) { heartbeatLoop(st); });
}

BrisqServer::~BrisqServer() {
  Stop();
  heartbeats_.request_stop();
  // Assigning an empty jthread joins the old one. The heartbeat thread lives through Stop and
  // Start and ends only here, which is why Start does not launch it.
  heartbeats_ = {};
}

void BrisqServer::listen() { listenFd_ = ListenLoopback(port_); }

void BrisqServer::Start() {
  if (listenFd_ >= 0) return;
  listen();
  acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
}

void BrisqServer::Stop() {
  acceptor_.request_stop();
  // The acceptor is joined before its socket is closed, so it never polls a closed descriptor, and
  // no new link can turn up behind closeLinks.
  acceptor_ = {};
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  closeLinks(true, true);
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(workersMu_);
    threads.swap(workers_);
  }
  threads.clear();  // joins
  // This lock is taken only after the join, because the workers need mu_ to finish. Only the links
  // are dropped: records and issued keys outlast a restart.
  std::lock_guard lock(mu_);
  links_.clear();
}

void BrisqServer::acceptLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The wait is limited to 20 ms so that a stop request is noticed even when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto link = std::make_shared<Link>(fd);
    {
      std::lock_guard lock(mu_);
      links_.push_back(link);
    }
    std::lock_guard lock(workersMu_);
    workers_.emplace_back([this, link] { serve(link); });
  }
}

void BrisqServer::serve(std::shared_ptr<Link> link) {
  auto mode = read32(link->fd);
  if (mode == kCmdMode) {
    link->command.store(true);
    {
      std::lock_guard lock(mu_);
      ++commandLinks_;
    }
    serveCommand(link);
  } else if (mode == kDataMode) {
    link->data.store(true);
    serveData(link);
  } else if (mode) {
    std::lock_guard lock(mu_);
    faults_.push_back("unknown mode");
  }
  // This runs however the serving loop ended, so the client sees the end of the stream. The link
  // stays in links_, marked closed, until Stop.
  link->Shutdown();
}

void BrisqServer::serveCommand(const std::shared_ptr<Link>& link) {
  const int fd = link->fd;
  auto cmd = read16(fd);
  auto method = read16(fd);
  if (!cmd || !method) return;
  if (*cmd != 0xAAAA || *method != 0) {
    std::lock_guard lock(mu_);
    faults_.push_back("bad auth command");
    return;
  }
  auto user = readShortField(fd);
  auto queue = readShortField(fd);
  auto password = readShortField(fd);
  if (!user || !queue || !password) return;
  Login login{*user, *queue, "", *password};
  // The queue field may carry a type after a zero byte: "q", zero, "t" gives queue "q" and type
  // "t". Without the zero the type stays empty.
  if (auto zero = queue->find('\0'); zero != std::string::npos) {
    login.queue = queue->substr(0, zero);
    login.queueType = queue->substr(zero + 1);
  }
  AuthMode mode;
  std::string key;
  {
    std::lock_guard lock(mu_);
    logins_.push_back(login);
    mode = authMode_;
    // A key set by the test is used for each later login, not just one. Otherwise the counter
    // makes the key, and it moves on even when the login is then turned down.
    key = nextKey_ ? *nextKey_ : "key-" + std::to_string(++keyCounter_);
  }
  switch (mode) {
    case AuthMode::Accept:
      {
        // The key is stored before the answer goes out, because the client may open its data link
        // as soon as it has read the key.
        std::lock_guard lock(mu_);
        dataKeys_.push_back(key);
      }
      link->authenticated.store(true);  // before the answer, so nothing the client sees next can miss the link
      if (!link->Write(be16(kAuthResp) + be16(static_cast<std::uint16_t>(key.size())) + key)) return;
      break;
    case AuthMode::Refuse:
      link->Write(be16(kError));
      return;
    case AuthMode::UnknownAnswer:
      link->Write(be16(0x1234));
      return;
    case AuthMode::OverlongKey:
      link->Write(be16(kAuthResp) + be16(128) + std::string(128, 'k'));
      return;
    // No answer is sent; input is read and thrown away until the client hangs up or the link is
    // shut down.
    case AuthMode::Stall:
      while (read8(fd)) {
      }
      return;
  }

  for (;;) {
    auto code = read16(fd);
    if (!code) return;
    // The switch starts with mu_ held. A case that has more to read releases it first, because a
    // read blocked under the lock would hold up the other links and the test's own calls.
    std::unique_lock lock(mu_);
    switch (*code) {
      case kHbReq: {
        lock.unlock();
        auto interval = read16(fd);
        if (!interval) return;
        lock.lock();
        hbRequests_.push_back(*interval);
        break;
      }
      case kHb:
        ++hbReceived_;
        break;
      case kBindReq: {
        lock.unlock();
        auto flags = read16(fd);
        // Each field is read only if the one before it arrived, so testing the last one covers
        // them all.
        auto exchange = flags ? readShortField(fd) : std::nullopt;
        auto program = exchange ? readShortField(fd) : std::nullopt;
        if (!program) return;
        lock.lock();
        // The request is recorded even when answers are turned off, so a test can see what arrived
        // without a reply. The reply itself is written after the lock is released.
        binds_.push_back({*flags, *exchange, *program});
        std::uint32_t route = ++routeCounter_;
        bool answer = answerRequests_;
        lock.unlock();
        if (answer && !link->Write(be16(kBind) + be32(route))) return;
        break;
      }
      case kUnbindReq: {
        lock.unlock();
        auto route = read32(fd);
        auto exchange = route ? readShortField(fd) : std::nullopt;
        if (!exchange) return;
        lock.lock();
        unbinds_.push_back({*route, *exchange});
        bool answer = answerRequests_;
        lock.unlock();
        if (answer && !link->Write(be16(kUnbind) + be32(1))) return;
        break;
      }
      case kStatusReq: {
        ++statusRequests_;
        // The list is name length, name and four-byte value per entry, closed by a zero length.
        // One entry "ab" with 5 is 00 02 61 62 00 00 00 05, then 00 00. An empty name would read
        // as the end of the list.
        std::string answer = be16(kStatus);
        for (const auto& [k, v] : statusValues_) answer += be16(static_cast<std::uint16_t>(k.size())) + k + be32(v);
        answer += be16(0);
        bool send = answerRequests_;
        lock.unlock();
        if (send && !link->Write(answer)) return;
        break;
      }
      default:
        // The length of an unknown command is not known either, so the start of the next one
        // cannot be found and the link ends.
        faults_.push_back("unknown command " + std::to_string(*code));
        return;
    }
  }
}

void BrisqServer::serveData(const std::shared_ptr<Link>& link) {
  const int fd = link->fd;
  auto key = readShortField(fd);
  if (!key) return;
  {
    std::lock_guard lock(mu_);
    ++dataLinks_;
    bool known = std::find(dataKeys_.begin(), dataKeys_.end(), *key) != dataKeys_.end();
    if (!known) faults_.push_back("data link with unknown key " + *key);
    // The link has already been counted when it is turned away. Only an unknown key is a fault;
    // refusing because acceptData_ is off is what the test asked for.
    if (!known || !acceptData_) return;
  }
  for (;;) {
    // While stalled nothing is read, so the socket buffers can fill up and hold back the client's
    // writes. The setting is checked between messages: one whose read has already begun still gets
    // recorded. Watching the closed flag lets a shutdown end the stall.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!stallData_) break;
      }
      if (link->closed.load()) return;
      std::this_thread::sleep_for(5ms);
    }
    Received m;
    m.key = *key;
    auto exchange = readByteField(fd);
    auto route = exchange ? readByteField(fd) : std::nullopt;
    // The id has no length in front of it; its size is that of the msgid member. A message cut off
    // at any point is dropped, never recorded in part.
    if (!route || !readExact(fd, m.msgid.data(), m.msgid.size())) return;
    auto len = read32(fd);
    auto payload = len ? readBytes(fd, *len) : std::nullopt;
    if (!payload) return;
    m.exchange = *exchange;
    m.route = *route;
    m.payload = *payload;
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(m));
  }
}

void BrisqServer::heartbeatLoop(std::stop_token st) {
  auto last = std::chrono::steady_clock::now();
  while (!st.stop_requested()) {
    std::this_thread::sleep_for(5ms);
    std::optional<Duration> every;
    {
      std::lock_guard lock(mu_);
      every = heartbeatEvery_;
    }
    auto now = std::chrono::steady_clock::now();
    // The time is checked about every 5 ms, so an interval of 12 ms works out at roughly 15. While
    // heartbeats are off, last stands still, so after a long pause the first one goes out at the
    // next check.
    if (!every || now - last < *every) continue;
    last = now;
    for (const auto& link : liveLinks())
      if (link->command.load() && link->authenticated.load()) link->Write(be16(kHb));
  }
}

// The result holds shared pointers, so callers can write to the sockets without mu_ and the links
// stay alive meanwhile.
std::vector<std::shared_ptr<BrisqServer::Link>> BrisqServer::liveLinks() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Link>> live;
  for (const auto& link : links_)
    if (!link->closed.load()) live.push_back(link);
  return live;
}

void BrisqServer::closeLinks(bool command, bool data) {
  for (const auto& link : liveLinks())
    if ((command && link->command.load()) || (data && link->data.load())) link->Shutdown();
}

// Command links count only once they have logged in, whereas a data link gets the bytes as soon as
// its mode is known, even before its key is checked.
void BrisqServer::sendTo(bool command, const std::string& bytes) {
  for (const auto& link : liveLinks()) {
    if (command && link->command.load() && link->authenticated.load()) link->Write(bytes);
    if (!command && link->data.load()) link->Write(bytes);
  }
}

void BrisqServer::SetAuthMode(AuthMode mode) {
  std::lock_guard lock(mu_);
  authMode_ = mode;
}
void BrisqServer::SetNextKey(std::string key) {
  std::lock_guard lock(mu_);
  nextKey_ = std::move(key);
}
void BrisqServer::SetHeartbeats(std::optional<Duration> every) {
  std::lock_guard lock(mu_);
  heartbeatEvery_ = every;
}
void BrisqServer::SetAnswerRequests(bool on) {
  std::lock_guard lock(mu_);
  answerRequests_ = on;
}
void BrisqServer::SetAcceptDataLinks(bool on) {
  std::lock_guard lock(mu_);
  acceptData_ = on;
}
void BrisqServer::SetStallData(bool on) {
  std::lock_guard lock(mu_);
  stallData_ = on;
}
void BrisqServer::SetStatusValues(std::map<std::string, std::uint32_t> values) {
  std::lock_guard lock(mu_);
  statusValues_ = std::move(values);
}

void BrisqServer::DropCommandLinks() { closeLinks(true, false); }
void BrisqServer::DropDataLinks() { closeLinks(false, true); }
void BrisqServer::SendCommandBytes(const std::string& bytes) { sendTo(true, bytes); }
void BrisqServer::SendDataBytes(const std::string& bytes) { sendTo(false, bytes); }

// Builds one frame and sends it to the data links. The exchange, route and sender lengths take one
// byte each, so they must stay within 255; a size of 256 would be written as 0. The hops byte
// counts entries, not bytes: two hops give 02 and then eight bytes.
void BrisqServer::Deliver(const std::string& exchange, const std::string& route, const std::string& sender,
                          const std::vector<std::uint32_t>& hops, const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(exchange.size());
  frame += exchange;
  frame += static_cast<char>(route.size());
  frame += route;
  frame += std::string(16, '\x07');
  frame += static_cast<char>(sender.size());
  frame += sender;
  frame += static_cast<char>(hops.size());
  for (std::uint32_t hop : hops) frame.append(reinterpret_cast<const char*>(&hop), 4);  // host order
  frame += be32(static_cast<std::uint32_t>(payload.size()));
  frame += payload;
  SendDataBytes(frame);
}

std::vector<BrisqServer::Login> BrisqServer::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}
std::vector<BrisqServer::Received> BrisqServer::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}
std::vector<BrisqServer::BindRecord> BrisqServer::Binds() const {
  std::lock_guard lock(mu_);
  return binds_;
}
std::vector<BrisqServer::UnbindRecord> BrisqServer::Unbinds() const {
  std::lock_guard lock(mu_);
  return unbinds_;
}
std::vector<std::uint16_t> BrisqServer::HeartbeatRequests() const {
  std::lock_guard lock(mu_);
  return hbRequests_;
}
std::size_t BrisqServer::HeartbeatsReceived() const {
  std::lock_guard lock(mu_);
  return hbReceived_;
}
std::size_t BrisqServer::StatusRequests() const {
  std::lock_guard lock(mu_);
  return statusRequests_;
}
std::size_t BrisqServer::CommandLinksAccepted() const {
  std::lock_guard lock(mu_);
  return commandLinks_;
}
std::size_t BrisqServer::DataLinksAccepted() const {
  std::lock_guard lock(mu_);
  return dataLinks_;
}
// Counts the data links open now, unlike DataLinksAccepted, which is a running total.
std::size_t BrisqServer::OpenDataLinks() const {
  std::size_t n = 0;
  for (const auto& link : liveLinks())
    if (link->data.load()) ++n;
  return n;
}
std::vector<std::string> BrisqServer::IssuedKeys() const {
  std::lock_guard lock(mu_);
  return dataKeys_;
}
std::vector<std::string> BrisqServer::Faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

// The condition runs with no lock held, so it may call the accessors, which take mu_. It is tried
// once more at the deadline, so a change during the last sleep still counts.
bool BrisqServer::WaitFor(const std::function<bool()>& condition, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace dravik::fakes
