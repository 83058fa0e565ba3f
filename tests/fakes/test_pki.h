// A certificate authority made at test time, with the certificates the broker-agent suites need:
// server certificates by CN (with or without the IP 127.0.0.1 or DNS names), the client
// certificate the service presents, and a second, foreign CA. Everything is written as PEM files
// into a temporary folder that goes with the object; no key is ever committed.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace dravik::fakes {

struct IssuedCert {
  std::string CertPEM;
  std::string KeyPEM;
  std::string CertFile;
  std::string KeyFile;
};

class TestPKI {
 public:
  TestPKI();  // throws std::runtime_error when OpenSSL fails
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& CAFile() const { return caFile_; }
  // The service's client certificate, issued by the CA, in Dir() as "client.crt" and "client.key".
  const IssuedCert& Client() const { return client_; }

  struct Names {
    std::string CN;
    bool IPLoopback = false;              // adds the IP SAN 127.0.0.1
    std::vector<std::string> DNSNames{};  // DNS SANs
    bool Foreign = false;                 // issued by the foreign CA
    bool ClientUse = false;               // for client authentication instead of server use
  };
  IssuedCert Issue(const Names& names);

 private:
  struct Authority;
  std::unique_ptr<Authority> ca_;
  std::unique_ptr<Authority> foreign_;
  std::string dir_;
  std::string caFile_;
  IssuedCert client_;
  int serial_ = 10;
};

}  // namespace dravik::fakes
