/*
 * Runs one SMTP conversation per connection as a loop over command lines. Line hides whether bytes
 * go over the plain socket or TLS, so serve keeps the same loop after STARTTLS. Login, sender and
 * recipients gather in a local Mail, which DATA completes and copies to mails_. The lists of mails
 * and commands are shared with the callers of the getters and guarded by mu_, which is not held
 * while sending or reading.
 */
#include "fakes/smtp_relay.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <memory>

namespace dravik::fakes {
namespace {

// The connection, plain or (after STARTTLS) over TLS; reads give up when the relay stops.
class Line {
 public:
  Line(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  ~Line() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  // The handshake runs on the same descriptor, which SSL_set_fd does not take over for closing. On
  // failure the destructor frees what was made so far.
  bool StartTLS(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  bool TLS() const { return ssl_ != nullptr; }

  bool Send(std::string_view text) {
    if (!ssl_) return SendAll(fd_, text);
    return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
  }

  // One line without its CR LF; false when the peer leaves or the relay stops.
  bool Read(std::string& line) {
    for (;;) {
      // One read may bring several lines or part of one: "EHLO a\r\nMAIL" yields "EHLO a" and
      // leaves "MAIL" in buffer_ for the next call.
      if (auto end = buffer_.find("\r\n"); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      // OpenSSL may already hold decrypted bytes, and then the socket need not become readable
      // again; waiting on it first could hang with data at hand.
      if (!(ssl_ && SSL_pending(ssl_) > 0) && !WaitReadable(fd_, stopping_)) return false;
      char chunk[16384];
      const int n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

// Decodes to the real length: "AGEAYg==" has 8 characters, so the block decoder reports 6 bytes;
// less 2 for padding, 4 remain: NUL, "a", NUL, "b". Text the decoder rejects gives an empty
// string, which then fails the AUTH check for two NULs.
std::string decodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // The block decoder counts padding as bytes of zeros.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// options_ is set before server_ is constructed and not changed afterwards, so serve reads it
// without mu_.
SMTPRelay::SMTPRelay(Options options) : options_(std::move(options)), server_([this](int fd) { serve(fd); }) {}
SMTPRelay::~SMTPRelay() = default;

std::vector<SMTPRelay::Mail> SMTPRelay::Mails() const {
  std::lock_guard lock(mu_);
  return mails_;
}

std::vector<std::string> SMTPRelay::Commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

void SMTPRelay::serve(int fd) {
  Line conn(fd, server_.Stopping());
  if (!conn.Send("220 relay.test ESMTP fake\r\n")) return;
  if (options_.Stall) return HoldUntilClosed(fd, server_.Stopping());
  const bool offerTLS = !options_.CertFile.empty();
  Mail mail;
  std::string line;
  while (conn.Read(line)) {
    {
      std::lock_guard lock(mu_);
      commands_.push_back(line);
    }
    const std::string verb = upper(line.substr(0, line.find(' ')));
    if (verb == "EHLO") {
      std::string reply = "250-relay.test\r\n";
      if (offerTLS && !conn.TLS()) reply += "250-STARTTLS\r\n";
      if (options_.OfferAuth) reply += "250-AUTH PLAIN LOGIN\r\n";
      reply += "250 8BITMIME\r\n";
      conn.Send(reply);
    } else if (verb == "STARTTLS" && offerTLS && !conn.TLS()) {
      conn.Send("220 go ahead\r\n");
      if (!conn.StartTLS(options_.CertFile, options_.KeyFile)) return;
    } else if (verb == "AUTH") {
      // The payload is the last word of the line: an optional identity, NUL, user, NUL, password.
      const std::string plain = decodeBase64(line.substr(line.rfind(' ') + 1));
      const auto first = plain.find('\0');
      const auto second = plain.find('\0', first + 1);
      if (first == std::string::npos || second == std::string::npos || options_.RefuseAuth) {
        conn.Send("535 authentication failed\r\n");
        continue;
      }
      mail.User = plain.substr(first + 1, second - first - 1);
      mail.Password = plain.substr(second + 1);
      conn.Send("235 accepted\r\n");
    } else if (verb == "MAIL") {
      // For "MAIL FROM:<me>" the brackets are at 10 and 13, so 13 - 10 - 1 = 2 characters are
      // taken: "me".
      mail.From = line.substr(line.find('<') + 1, line.rfind('>') - line.find('<') - 1);
      conn.Send("250 ok\r\n");
    } else if (verb == "RCPT") {
      if (options_.RefuseRecipients) {
        conn.Send("550 no such user\r\n");
        continue;
      }
      mail.To.push_back(line.substr(line.find('<') + 1, line.rfind('>') - line.find('<') - 1));
      conn.Send("250 ok\r\n");
    } else if (verb == "DATA") {
      conn.Send("354 go on\r\n");
      std::string data;
      // Reading here keeps message lines out of commands_. A lone dot ends the message; a sender
      // doubles a leading dot, so "..x" is stored as ".x".
      while (conn.Read(line) && line != ".") {
        if (line.starts_with('.')) line.erase(0, 1);
        data += line + "\r\n";
      }
      mail.Data = std::move(data);
      mail.TLS = conn.TLS();
      {
        std::lock_guard lock(mu_);
        mails_.push_back(mail);
      }
      conn.Send("250 queued\r\n");
    } else if (verb == "QUIT") {
      conn.Send("221 bye\r\n");
      return;
    } else {
      conn.Send("502 not implemented\r\n");
    }
  }
}

}  // namespace dravik::fakes
