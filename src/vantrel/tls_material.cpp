/*
 * Loads a certificate with its key, the chain behind it and a set of CA certificates from PEM
 * files, named by settings or else after the host. Loading stops at the first failure, which is
 * logged, and cert and key are then handed back empty. The ready flag is set only after all steps
 * have passed, so callers can rely on it alone. The steps share OpenSSL's per-thread error queue,
 * which is why it is cleared between them.
 */
#include <unistd.h>

#include <filesystem>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>

#include "config/keys_lumbra.h"
#include "vantrel/detail/tls_material.h"

namespace dravik::vantrel::detail {

namespace {

struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Takes the earliest queued error, the one nearest the cause, and drops the rest so they cannot be
// blamed on a later call. The fallback serves when OpenSSL queued nothing.
std::string opensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string stem() {
  // The zeroed buffer and the size less one keep a final null byte even when a long host name is
  // cut short.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "dravik";
  return host;
}

}  // namespace

TLSMaterial LoadTLSMaterial(const std::shared_ptr<logger::Logger>& log) {
  TLSMaterial out;
  const std::string name = stem();
  std::filesystem::path dir = config::VantrelCertificatePath();
  std::string certSetting = config::VantrelLocalCert();
  std::string keySetting = config::VantrelLocalKey();
  std::string caSetting = config::VantrelCACert();
  // A setting that is an absolute path replaces the directory, since joining paths with / works
  // that way; a relative one is placed below it.
  std::string certFile = (dir / (certSetting.empty() ? name + ".crt" : certSetting)).string();
  std::string keyFile = (dir / (keySetting.empty() ? name + ".key" : keySetting)).string();
  std::string caFile = caSetting.empty() ? name + ".ca.crt" : std::filesystem::path(caSetting).lexically_normal().string();

  ERR_clear_error();
  std::unique_ptr<BIO, BIOFree> certBIO(BIO_new_file(certFile.c_str(), "r"));
  std::unique_ptr<BIO, BIOFree> keyBIO(BIO_new_file(keyFile.c_str(), "r"));
  std::string failure;
  if (!certBIO || !keyBIO) {
    failure = opensslError("unable to open file");
  } else {
    out.cert.reset(PEM_read_bio_X509(certBIO.get(), nullptr, nullptr, nullptr));
    out.key.reset(PEM_read_bio_PrivateKey(keyBIO.get(), nullptr, nullptr, nullptr));
    // The order matters: the key check needs both objects, so it runs only after each is known to
    // be present.
    if (!out.cert) failure = opensslError("no certificate in file");
    else if (!out.key) failure = opensslError("no private key in file");
    else if (X509_check_private_key(out.cert.get(), out.key.get()) != 1) failure = opensslError("key does not match certificate");
  }
  if (!failure.empty()) {
    logger::Data data{{"proc", "vantrel"}, {"cert", certFile}, {"key", keyFile}};
    logger::PlainError err{failure};
    log->Write(request::Context(), logger::LvlError, err, &data, "unable to load certificate files");
    out.cert.reset();
    out.key.reset();
    return out;
  }
  // The BIO stands just behind the first certificate, so this loop reads the ones that follow as
  // the chain. The stack takes ownership of each. Reaching the end of the file queues an error
  // too, hence the clearing after it.
  out.chain.reset(sk_X509_new_null());
  while (X509* extra = PEM_read_bio_X509(certBIO.get(), nullptr, nullptr, nullptr)) sk_X509_push(out.chain.get(), extra);
  ERR_clear_error();

  std::unique_ptr<BIO, BIOFree> caBIO(BIO_new_file(caFile.c_str(), "r"));
  if (!caBIO) {
    logger::Data data{{"proc", "vantrel"}, {"ca", caSetting}};
    logger::PlainError err{opensslError("unable to open file") + ": " + caFile};
    log->Write(request::Context(), logger::LvlError, err, &data, "unable to load CA file");
    out.cert.reset();
    out.key.reset();
    return out;
  }
  // Every certificate of the file joins the set; anything else is skipped. A set without
  // certificates accepts no peer.
  out.cas.reset(X509_STORE_new());
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(caBIO.get(), nullptr, nullptr, nullptr);
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      // The store takes its own reference, so freeing the whole info list below leaves the added
      // certificates alive.
      if (info->x509) X509_STORE_add_cert(out.cas.get(), info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
  out.ready = true;
  return out;
}

}  // namespace dravik::vantrel::detail
