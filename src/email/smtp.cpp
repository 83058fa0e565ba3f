// Sending through an SMTP relay: a small client of our own. It greets with EHLO, switches to TLS
// when the relay offers it (the certificate checked against Host), authenticates with PLAIN only
// over TLS or to a relay on this host, and hands over the message with its lines dot-stuffed.
// Every step ends by the request's deadline, so a stalled relay cannot hold a worker.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "email/message.h"

namespace dravik::email {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Upper bound on buffer_ while a reply line is read. A line that fills 64 KiB without CR LF ends
// the read with an error instead of growing the buffer further.
constexpr std::size_t kMaxReply = 64 * 1024;

errors::Error smtpError(std::string text) {
  return errors::WrapForeign({std::move(text), {}}, errors::ErrEmail, "smtp exchange failed");
}

// The length 3 is spelled out because the set itself contains a NUL; built from the bare literal,
// the view would stop before it and NULs would pass.
bool holdsLineEnd(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A header text that could end its line, or a NUL, would let a caller write header lines (or a
// whole message) of their own.
std::optional<std::string> unsafeHeaderText(const Message& m) {
  // The views point into m, so nothing is copied, and each is paired with the label that is
  // returned for it. The caller gets the kind of text at fault, never the text itself. BCC is
  // checked too, because those addresses end up in RCPT TO commands.
  std::vector<std::pair<std::string_view, std::string_view>> texts = {
      {"subject", m.Subject}, {"from", m.From}, {"reply_to", m.ReplyTo}};
  if (m.To) {
    for (const auto& t : *m.To) texts.emplace_back("to", t);
  }
  for (const auto& c : m.CC) texts.emplace_back("cc", c);
  for (const auto& b : m.BCC) texts.emplace_back("bcc", b);
  for (const auto& [name, value] : m.Headers) {
    texts.emplace_back("header name", name);
    texts.emplace_back("header", value);
  }
  for (const auto& [type, content] : m.Parts) texts.emplace_back("part content type", type);
  for (const auto& a : m.Attachments) {
    texts.emplace_back("attachment name", a.Name);
    texts.emplace_back("attachment type", a.Type);
  }
  for (const auto& [what, text] : texts) {
    if (holdsLineEnd(text)) return std::string(what);
  }
  return std::nullopt;
}

// Header names compare without regard to case, so a caller's "date" counts as "Date" and no second
// one is added. The size test comes first because std::equal reads as many characters from the
// header as name has.
bool hasHeader(const Message& m, std::string_view name) {
  return std::any_of(m.Headers.begin(), m.Headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() &&
           std::equal(name.begin(), name.end(), h.first.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
  });
}

// The time is taken in UTC, which is what makes the fixed "+0000" true. In the C locale the text
// is 31 characters long, as in "Thu, 01 Jan 1970 00:00:00 +0000", well within the 64 bytes.
std::string dateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes gives 4 characters, and EVP_EncodeBlock also writes a closing
  // NUL, hence the extra byte. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the
  // resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Lines starting with "." get another, and the text ends with CR LF before the closing ".".
std::string dotStuffed(std::string_view text) {
  // Worked example: "a\n.b" becomes "a\r\n..b\r\n.\r\n". The bare LF gains a CR, the dot that
  // opens the second line is doubled, and the missing last line end is added before the closing
  // dot. Without the doubling, a body line of a single dot would end the message early.
  std::string out;
  out.reserve(text.size() + 64);
  bool lineStart = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only an LF that has no CR before it gets one, so text that already uses CR LF passes
    // unchanged.
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

bool isLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// One reply, possibly of several lines. Lines holds the text after the code and its separator;
// Code is taken from the last line read.
struct Reply {
  int Code = 0;
  std::vector<std::string> Lines;
};

// One SMTP conversation for one message. The calls read as blocking code, but each network step is
// an asynchronous operation that run() drives on the private io_context until it finishes. ctx and
// relay are kept as references and must outlive the session.
class Session {
 public:
  Session(const request::Context& ctx, const SMTP& relay) : ctx_(ctx), relay_(relay) {}

  // Walks the protocol in its fixed order: greeting, EHLO, optional STARTTLS with a second EHLO,
  // AUTH, envelope, data. The first failed step returns at once, and the destructor then closes
  // the connection without a QUIT.
  errors::Status Send(const std::string& from, const std::vector<std::string>& to, const std::string& data) {
    // A caller that goes away ends the exchange at once, not at the deadline.
    const request::CallbackRegistration onCancel = ctx_.OnCancel([this] {
      // The close is posted rather than done here, so it runs as a handler of ioc_ and cannot
      // touch the socket in the middle of another handler, whichever thread cancels. The pending
      // step then ends with an error, and run() reports the cancellation.
      asio::post(ioc_, [this] {
        boost::system::error_code ignored;
        sock_.close(ignored);
      });
    });
    if (auto st = connect(); !st) return st;
    // The relay speaks first in SMTP, so its 220 has to be read before EHLO is written; otherwise
    // it would be taken for the answer to EHLO.
    if (auto greeting = expect(220, "greeting"); !greeting) return std::unexpected(greeting.error());
    auto ext = hello();
    if (!ext) return std::unexpected(ext.error());
    if (ext->contains("STARTTLS")) {
      if (auto st = startTLS(); !st) return st;
      // What the relay announced in plain text no longer counts once TLS is up, and many relays
      // offer AUTH only then. The list is therefore asked for again and replaced.
      ext = hello();
      if (!ext) return std::unexpected(ext.error());
    }
    if (!ext->contains("AUTH")) return std::unexpected(smtpError("smtp: server doesn't support AUTH"));
    // This has to stand before the credentials are sent, since PLAIN only encodes the password and
    // does not hide it.
    if (!tls_ && !isLoopbackName(relay_.Host)) return std::unexpected(smtpError("unencrypted connection"));
    // PLAIN is an empty authorization identity, NUL, user, NUL, password. User "u" with password
    // "p" gives 4 bytes and is sent as "AHUAcA==". The NULs are built by count because the literal
    // "\0" would convert to an empty string.
    const std::string credentials = std::string(1, '\0') + relay_.Username + std::string(1, '\0') + relay_.Password;
    if (auto st = command("AUTH PLAIN " + base64(credentials), 235, "AUTH"); !st) return st;
    if (auto st = command("MAIL FROM:<" + from + ">", 250, "MAIL FROM"); !st) return st;
    for (const auto& rcpt : to) {
      auto reply = exchange("RCPT TO:<" + rcpt + ">");
      if (!reply) return std::unexpected(reply.error());
      // 251 means the relay is not the recipient's home but will forward, so it counts as
      // accepted. A single refused recipient ends the whole send before DATA, so no recipient gets
      // the message.
      if (reply->Code != 250 && reply->Code != 251) return std::unexpected(refused("RCPT TO", *reply));
    }
    // 354 is the go-ahead for the content. The relay answers again only after the closing dot, and
    // it is the 250 read then that says the message was taken.
    if (auto st = command("DATA", 354, "DATA"); !st) return st;
    if (auto st = write(dotStuffed(data)); !st) return st;
    if (auto done = expect(250, "message"); !done) return std::unexpected(done.error());
    (void)exchange("QUIT");
    // The relay has already accepted the message, so the outcome of QUIT is ignored; reporting it
    // as a failure could make a caller send the same mail twice.
    return {};
  }

  ~Session() {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

 private:
  // Runs one asynchronous step until it ends or the request's deadline passes.
  template <class Start>
  errors::Status run(std::string_view what, Start start) {
    // These locals are captured by reference in the completion handler, so run() must not return
    // while the handler is still pending. The drain on the failure path below exists for that
    // reason.
    bool done = false;
    boost::system::error_code failure;
    // The trailing pack swallows whatever else an operation reports, such as a byte count or the
    // connected endpoint, so one handler serves every kind of step.
    start([&](const boost::system::error_code& ec, auto&&...) {
      failure = ec;
      done = true;
    });
    // An io_context that has run out of work stays stopped, so without the restart every step
    // after the first would return at once with done still false.
    ioc_.restart();
    if (auto deadline = ctx_.Deadline()) {
      ioc_.run_until(*deadline);
    } else {
      ioc_.run();
    }
    // The context is checked even when the step has completed, because a cancel closes the socket
    // and the step then ends with a plain I/O error. The caller should see the cancellation
    // instead.
    if (!done || ctx_.Done()) {
      boost::system::error_code ignored;
      sock_.close(ignored);
      // Closing the socket aborts the pending operation, but its handler still has to be
      // delivered. Running the context once more does so while done, failure and the caller's
      // buffers are still alive.
      ioc_.restart();
      ioc_.run();
      // The context's own reason is preferred. The message below covers a step stopped by the
      // deadline at a moment when the context does not yet report an error.
      if (auto err = errors::Context(ctx_)) return std::unexpected(std::move(*err));
      return std::unexpected(smtpError(fmt::format("{}: deadline passed", what)));
    }
    if (failure) return std::unexpected(smtpError(fmt::format("{}: {}", what, failure.message())));
    return {};
  }

  errors::Status connect() {
    tcp::resolver resolver(ioc_);
    tcp::resolver::results_type endpoints;
    auto resolved = run("resolve", [&](auto handler) {
      // The resolver's handler takes a result list, so this lambda stores the list and passes only
      // the error on to run(). Both locals outlive the operation because run() waits for it.
      resolver.async_resolve(relay_.Host, relay_.Port,
                             [&, handler](const boost::system::error_code& ec, tcp::resolver::results_type found) mutable {
                               endpoints = std::move(found);
                               handler(ec);
                             });
    });
    if (!resolved) return resolved;
    // async_connect tries the resolved endpoints in turn and fails only if none accepts. All
    // attempts share the one deadline.
    return run("dial", [&](auto handler) { asio::async_connect(sock_, endpoints, handler); });
  }

  errors::Status write(const std::string& bytes) {
    // asio::buffer does not copy, so bytes must live until the write is over. run() returns only
    // after the handler has fired, which is why exchange() may pass a temporary string.
    return run("write", [&](auto handler) {
      if (tls_) {
        asio::async_write(*tls_, asio::buffer(bytes), handler);
      } else {
        asio::async_write(sock_, asio::buffer(bytes), handler);
      }
    });
  }

  errors::Result<std::string> readLine() {
    std::size_t length = 0;
    auto read = run("read", [&](auto handler) {
      // buffer_ is a member because a read may fetch more than one line. With "250-A\r\n250 B\r\n"
      // received, the first call gets length 7, returns "250-A" and leaves "250 B\r\n", which the
      // next call finds without waiting for the network.
      auto buffer = asio::dynamic_buffer(buffer_, kMaxReply);
      auto take = [&, handler](const boost::system::error_code& ec, std::size_t n) mutable {
        length = n;
        handler(ec);
      };
      if (tls_) {
        asio::async_read_until(*tls_, buffer, "\r\n", take);
      } else {
        asio::async_read_until(sock_, buffer, "\r\n", take);
      }
    });
    if (!read) return std::unexpected(read.error());
    // length counts the CR LF as well. A successful read has found both, so it is at least 2 and
    // the subtraction cannot wrap.
    std::string line = buffer_.substr(0, length - 2);
    buffer_.erase(0, length);
    return line;
  }

  errors::Result<Reply> readReply() {
    Reply reply;
    for (;;) {
      auto line = readLine();
      if (!line) return std::unexpected(line.error());
      // Checking for three digits first keeps the code below 1000 and means std::stoi cannot
      // throw.
      if (line->size() < 3 || !std::all_of(line->begin(), line->begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::unexpected(smtpError("smtp: malformed reply: " + *line));
      }
      reply.Code = std::stoi(line->substr(0, 3));
      reply.Lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
      // A "-" after the code means more lines follow: "250-SIZE 100" continues, while "250 OK" or
      // a bare "250" ends the reply.
      if (line->size() == 3 || (*line)[3] != '-') return reply;
      // The buffer limit bounds one line, not their number, so this stops a relay that keeps
      // sending continuation lines.
      if (reply.Lines.size() > 1000) return std::unexpected(smtpError("smtp: reply too long"));
    }
  }

  errors::Error refused(std::string_view step, const Reply& reply) {
    return smtpError(fmt::format("{}: {} {}", step, reply.Code, reply.Lines.empty() ? "" : reply.Lines.back()));
  }

  // For replies that no command line asks for directly: the greeting, and the verdict after the
  // message data. Steps that send a line first go through command() or exchange().
  errors::Result<Reply> expect(int code, std::string_view step) {
    auto reply = readReply();
    if (!reply) return reply;
    if (reply->Code != code) return std::unexpected(refused(step, *reply));
    return reply;
  }

  errors::Result<Reply> exchange(const std::string& line) {
    if (auto st = write(line + "\r\n"); !st) return std::unexpected(st.error());
    return readReply();
  }

  errors::Status command(const std::string& line, int code, std::string_view step) {
    auto reply = exchange(line);
    if (!reply) return std::unexpected(reply.error());
    if (reply->Code != code) return std::unexpected(refused(step, *reply));
    return {};
  }

  // The extensions the relay names after EHLO, by keyword.
  errors::Result<std::map<std::string, std::string>> hello() {
    auto reply = exchange("EHLO localhost");
    if (!reply) return std::unexpected(reply.error());
    if (reply->Code != 250) return std::unexpected(refused("EHLO", *reply));
    std::map<std::string, std::string> ext;
    for (std::size_t i = 1; i < reply->Lines.size(); ++i) {
      const auto& l = reply->Lines[i];
      const auto space = l.find(' ');
      std::string key = l.substr(0, space);
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
      ext[key] = space == std::string::npos ? "" : l.substr(space + 1);
    }
    return ext;
  }

  errors::Status startTLS() {
    // The relay must agree with 220 before any TLS byte is sent. Everything that decides whom to
    // trust is set between here and the handshake, as the handshake applies it.
    if (auto st = command("STARTTLS", 220, "STARTTLS"); !st) return st;
    tlsContext_.emplace(ssl::context::tls_client);
    tlsContext_->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(tlsContext_->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    tlsContext_->set_default_verify_paths(ec);
    tlsContext_->set_verify_mode(ssl::verify_peer);
    // The stream wraps a reference to sock_, so closing sock_ in run() or on a cancel cuts the TLS
    // connection too. From here on write() and readLine() go through tls_.
    tls_ = std::make_unique<ssl::stream<tcp::socket&>>(sock_, *tlsContext_);
    SSL* native = tls_->native_handle();
    SSL_set_tlsext_host_name(native, relay_.Host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    // The call succeeds only if Host is an IP address, and the certificate must then list that
    // address. Otherwise Host is checked as a name, where "*.example.com" may match but a partial
    // wildcard such as "m*.example.com" may not.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, relay_.Host.c_str()) != 1) {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, relay_.Host.c_str(), 0);
    }
    // Anything read before the handshake belongs to the plain exchange and is dropped with it.
    buffer_.clear();
    return run("TLS handshake", [&](auto handler) { tls_->async_handshake(ssl::stream_base::client, handler); });
  }

  const request::Context& ctx_;
  const SMTP& relay_;
  // Declaration order matters: members are destroyed in reverse, so the TLS stream goes before its
  // context and the socket it refers to, and the socket before the io_context.
  asio::io_context ioc_{1};
  tcp::socket sock_{ioc_};
  std::optional<ssl::context> tlsContext_;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
  std::string buffer_;
};

}  // namespace

// Checks the message, completes its headers and runs one Session for all recipients. Results are
// all or nothing: either every recipient is counted as accepted or every one as rejected.
std::pair<std::optional<Response>, std::optional<errors::Error>> SMTP::Send(const request::Context& ctx,
                                                                            const Message& msg) const {
  std::vector<std::string> recipients;
  if (msg.To) {
    for (const auto& t : *msg.To) recipients.push_back(ParseAddress(t).Email);
  }
  for (const auto& c : msg.CC) recipients.push_back(ParseAddress(c).Email);
  for (const auto& b : msg.BCC) recipients.push_back(ParseAddress(b).Email);
  // A request that is already over returns without a Response, unlike the failures below, which
  // carry one with the rejected count.
  if (auto err = errors::Context(ctx)) return {std::nullopt, std::move(*err)};

  auto failed = [&](const errors::Error& err) -> std::pair<std::optional<Response>, std::optional<errors::Error>> {
    Response r = Response::Failed(recipients.size(), errors::Wrap(err, errors::ErrEmail, "unable to send email message"));
    r.Results = json::Value{{"id", "smtp"},
                            {"total_rejected_recipients", recipients.size()},
                            {"total_accepted_recipients", 0}};
    // The error is taken before r is moved into the pair; afterwards r could no longer supply it.
    auto asError = r.AsError();
    return {std::move(r), std::move(asError)};
  };
  if (auto unsafe = unsafeHeaderText(msg)) {
    return failed(errors::New(errors::ErrEmail,
                              fmt::format("invalid email message: {} holds a line break or NUL", *unsafe)));
  }
  // msg is const, so the headers are added to a copy. A From or Date header set by the caller is
  // kept.
  Message sent = msg;
  if (!hasHeader(sent, "From")) sent.Headers["From"] = sent.From;
  if (!hasHeader(sent, "Date")) sent.Headers["Date"] = dateNow();

  Session session(ctx, *this);
  if (auto st = session.Send(ParseAddress(msg.From).Email, recipients, sent.Bytes()); !st) return failed(st.error());
  Response ok;
  ok.Results = json::Value{{"id", "smtp"}, {"total_rejected_recipients", 0}, {"total_accepted_recipients", recipients.size()}};
  return {std::move(ok), std::nullopt};
}

}  // namespace dravik::email
