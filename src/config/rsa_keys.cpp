/*
 * Turns PEM text into shared OpenSSL key handles and reads key files as text. Both parsers decode
 * the first PEM block to DER, try one key encoding and then a second, and pass the outcome through
 * wrap, which takes ownership and turns away keys that are not RSA. Failure shows as an empty
 * handle without a reason, while ReadKeyFile reports an error.
 */
#include "config/rsa_keys.h"

#include <fstream>
#include <sstream>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace dravik::config {
namespace {

struct BIODeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BIOPtr = std::unique_ptr<BIO, BIODeleter>;

// The BIO reads from the caller's memory without copying it, so the text must outlive the returned
// pointer.
BIOPtr memoryBIO(std::string_view text) {
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Takes ownership of the key; null is accepted and gives an empty handle.
RSAKey wrap(EVP_PKEY* key) {
  // OpenSSL's error queue is per thread; leave it clean for the next caller.
  ERR_clear_error();
  if (key == nullptr) return {};
  // Ownership is taken before the type check, so a key of another kind is freed on the early
  // return.
  RSAKey owned(key, EVP_PKEY_free);
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return {};
  return owned;
}

// The DER contents of the first PEM block, whatever its label.
bool firstPEMBlock(std::string_view pem, std::string& data) {
  BIOPtr bio = memoryBIO(pem);
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* bytes = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &bytes, &length) != 1) {
    ERR_clear_error();
    return false;
  }
  // DER is binary and may hold zero bytes, so the copy goes by length. The three buffers belong to
  // the caller of PEM_read_bio and are freed once copied.
  data.assign(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(bytes);
  return true;
}

}  // namespace

RSAKey ParseRSAPrivateKeyPEM(std::string_view pem) {
  if (pem.empty()) return {};
  std::string der;
  if (!firstPEMBlock(pem, der)) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // PKCS #1 first, then PKCS #8, on the DER of the first block, whatever its label says.
  if (EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()))) {
    // Decoding moves p past the bytes it used. Anything left over means the block is not exactly
    // one key, so the result is dropped and PKCS #8 is tried.
    if (p == reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return wrap(key);
    EVP_PKEY_free(key);
  }
  ERR_clear_error();
  // The first attempt may have moved p, so it is set back to the start of the DER.
  p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return wrap(nullptr);
  // The new key is independent of info, which can be freed before the key is used.
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  return wrap(key);
}

RSAKey ParseRSAPublicKeyPEM(std::string_view pem) {
  if (pem.empty()) return {};
  std::string der;
  if (!firstPEMBlock(pem, der)) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // A readable public key of another kind ends here with an empty handle; the certificate form is
  // tried only when decoding fails.
  if (EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()))) return wrap(key);
  ERR_clear_error();
  p = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (certificate == nullptr) return wrap(nullptr);
  // X509_get_pubkey returns its own reference, so the key survives freeing the certificate. It is
  // null when the certificate's key cannot be decoded, which wrap accepts.
  EVP_PKEY* key = X509_get_pubkey(certificate);
  X509_free(certificate);
  return wrap(key);
}

errors::Result<std::string> ReadKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::unexpected(errors::New(errors::ErrConfiguration, "unable to open " + path));
  std::ostringstream content;
  // Binary mode and the raw buffer copy keep the bytes unchanged. An empty file gives an empty
  // text, for which both parsers return no key.
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(errors::New(errors::ErrConfiguration, "unable to read " + path));
  return content.str();
}

}  // namespace dravik::config
