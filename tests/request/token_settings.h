// Token settings for the request JWT suites: every token key written into the program layer, so
// each test states the whole configuration it runs under, and RSA keys made once per process.
#pragma once

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "config/keys_auth.h"
#include "config/store.h"
#include "request/jwt_codec.h"

namespace dravik::request::testing_support {

// The defaults describe a working HMAC setup with no RSA keys and no key files, so a test names
// only the fields in which it differs.
struct TokenSettings {
  std::string method = "HS512";
  std::string hmacKey = "test-hmac-key";
  std::string privateKeyPEM;
  std::string publicKeyPEM;
  std::string hmacKeyFile;
  std::string privateKeyFile;
  std::string publicKeyFile;
  std::string expiresIn = "2h";
  std::string issuer = "dravik";
};

// Writes all nine settings, the empty ones included, so nothing from an earlier Apply or from a
// key file read in between carries over.
inline void Apply(const TokenSettings& s) {
  // The process environment must not leak into the suites.
  config::SetEnvironmentLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  config::Set(config::keys::TokenSigningMethod, s.method);
  config::Set(config::keys::TokenHMACKey, s.hmacKey);
  config::Set(config::keys::TokenPrivateKey, s.privateKeyPEM);
  config::Set(config::keys::TokenPublicKey, s.publicKeyPEM);
  config::Set(config::keys::TokenHMACKeyFile, s.hmacKeyFile);
  config::Set(config::keys::TokenPrivateKeyFile, s.privateKeyFile);
  config::Set(config::keys::TokenPublicKeyFile, s.publicKeyFile);
  config::Set(config::keys::TokenExpiresIn, s.expiresIn);
  config::Set(config::keys::TokenIssuer, s.issuer);
}

// The selection decides whether the private part is written, and the structure names the encoding
// inside the PEM. Returns an empty string if the encoder cannot be made or fails.
inline std::string PEMOf(EVP_PKEY* key, int selection, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr), &OSSL_ENCODER_CTX_free);
  // A null pointer asks OpenSSL to allocate the buffer, which then belongs to this function and is
  // released once its bytes are copied.
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (!enc || OSSL_ENCODER_to_data(enc.get(), &data, &len) != 1) return {};
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

struct RSAPair {
  std::string privatePEM;
  std::string publicPEM;
};

// The local static is initialised once, even with several threads, and the reference stays valid
// for later callers. Generating a 2048-bit key for each test would be slow.
inline const RSAPair& TestRSAKeys() {
  static const RSAPair pair = [] {
    PKey key(EVP_RSA_gen(2048), &EVP_PKEY_free);
    return RSAPair{PEMOf(key.get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo"),
                   PEMOf(key.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo")};
  }();
  return pair;
}

// A directory of its own, removed with the object.
class TempDir {
 public:
  TempDir() {
    // The process ID separates test processes running side by side, and the counter separates
    // directories within one process.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("dravik-request-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The overload that takes an error code reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would share the path, and the first of the two to be destroyed would delete the other's
  // files.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Write(const std::string& name, const std::string& content) const {
    auto file = path_ / name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned. Binary mode keeps newlines unchanged.
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  // Builds a path inside the directory without creating anything there, so it is missing only if
  // Write was not given the same name.
  std::string Missing(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace dravik::request::testing_support
