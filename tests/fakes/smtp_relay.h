// A fake SMTP relay on a loopback port, speaking enough of the protocol for a sender: EHLO with its
// extensions, STARTTLS (with a certificate of the test CA) and AUTH PLAIN when told to offer them,
// MAIL, RCPT, DATA (lines un-stuffed) and QUIT. It can refuse the login or a recipient, or stall
// after its greeting. It keeps every message it took.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/loopback_http.h"

namespace dravik::fakes {

class SMTPRelay {
 public:
  struct Options {
    bool OfferAuth = true;
    std::string CertFile{};  // with KeyFile: STARTTLS is offered
    std::string KeyFile{};
    bool RefuseAuth = false;
    bool RefuseRecipients = false;
    bool Stall = false;  // greets, then answers nothing
  };

  struct Mail {
    bool TLS = false;
    std::string User;
    std::string Password;
    std::string From;
    std::vector<std::string> To;
    std::string Data;
  };

  explicit SMTPRelay(Options options);
  ~SMTPRelay();
  SMTPRelay(const SMTPRelay&) = delete;
  SMTPRelay& operator=(const SMTPRelay&) = delete;

  std::string Port() const { return std::to_string(server_.Port()); }
  std::vector<Mail> Mails() const;
  // Every command line received, in order (the AUTH line included).
  std::vector<std::string> Commands() const;

 private:
  void serve(int fd);

  Options options_;
  mutable std::mutex mu_;
  std::vector<Mail> mails_;
  std::vector<std::string> commands_;
  LoopbackServer server_;  // last: its threads call serve
};

}  // namespace dravik::fakes
