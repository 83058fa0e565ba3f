// The client certificate, its key and the CA set of a pooled transport, read once from the files
// the settings name. Without them the transport accepts no peer.
#pragma once

#include <memory>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "logger/logger.h"

namespace dravik::vantrel::detail {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

struct TLSMaterial {
  std::unique_ptr<X509, X509Free> cert;
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<STACK_OF(X509), ChainFree> chain;  // further certificates of the certificate file
  std::unique_ptr<X509_STORE, StoreFree> cas;         // empty when the CA file held no certificate
  bool ready = false;
};

// Reads the files; a failure is logged and leaves the material not ready.
TLSMaterial LoadTLSMaterial(const std::shared_ptr<logger::Logger>& log);

}  // namespace dravik::vantrel::detail
