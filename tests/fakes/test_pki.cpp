/*
 * Builds a throwaway PKI in a temporary folder: two self-signed CAs, then leaf certificates signed
 * by one of them. Issue makes a key, has makeCert fill in an unsigned certificate, adds
 * extensions, signs last and writes certificate and key as PEM files. The constructor itself calls
 * Issue for the client certificate, so folder and CAs must exist by then. Failures caught by check
 * throw std::runtime_error; the destructor deletes the folder.
 */
#include "fakes/test_pki.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace dravik::fakes {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns the certificate unsigned, since the signature covers the extensions a caller may still
// add. With a null issuer the subject becomes its own issuer, as a root needs.
Cert makeCert(const std::string& cn, EVP_PKEY* key, X509* issuer, int serial, bool ca) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour back tolerates small clock differences; the end is 86400 * 2 = 172800
  // seconds, or two days, from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 2);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (ca) {
    addExtension(cert.get(), issuer ? issuer : cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), issuer ? issuer : cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) { check(X509_sign(cert, key, EVP_sha256()) > 0, "signing"); }

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so it is copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}
std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  check(out.good(), "writing a file");
}

}  // namespace

struct TestPKI::Authority {
  Key key;
  Cert cert;
};

TestPKI::TestPKI() {
  char tmpl[] = "/tmp/dravik-pki.XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl must be a writable array and holds the real name
  // afterwards.
  check(mkdtemp(tmpl) != nullptr, "temporary folder");
  dir_ = tmpl;
  auto makeCA = [](const std::string& cn) {
    auto a = std::make_unique<Authority>();
    a->key = newKey();
    a->cert = makeCert(cn, a->key.get(), nullptr, 1, true);
    sign(a->cert.get(), a->key.get());
    return a;
  };
  ca_ = makeCA("dravik test CA");
  foreign_ = makeCA("foreign test CA");
  caFile_ = dir_ + "/ca.crt";
  writeFile(caFile_, pem(ca_->cert.get()));
  writeFile(dir_ + "/foreign-ca.crt", pem(foreign_->cert.get()));
  client_ = Issue({.CN = "dravik-api", .ClientUse = true});
  // Issue names its files by serial; the copies give the client pair fixed names.
  std::filesystem::copy_file(client_.CertFile, dir_ + "/client.crt");
  std::filesystem::copy_file(client_.KeyFile, dir_ + "/client.key");
}

TestPKI::~TestPKI() {
  // With an error_code, remove_all reports file-system errors instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

IssuedCert TestPKI::Issue(const Names& names) {
  Authority& issuer = names.Foreign ? *foreign_ : *ca_;
  Key key = newKey();
  // One counter serves both CAs and also names the files, so leaves of either CA get separate
  // paths.
  int serial = ++serial_;
  Cert cert = makeCert(names.CN, key.get(), issuer.cert.get(), serial, false);
  std::string san;
  if (names.IPLoopback) san = "IP:127.0.0.1";
  // Without the loopback entry, names a.test and b.test give "DNS:a.test,DNS:b.test"; the comma is
  // left out while san is empty.
  for (const auto& dns : names.DNSNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  if (!san.empty()) addExtension(cert.get(), issuer.cert.get(), NID_subject_alt_name, san);
  addExtension(cert.get(), issuer.cert.get(), NID_ext_key_usage, names.ClientUse ? "clientAuth" : "serverAuth");
  sign(cert.get(), issuer.key.get());
  IssuedCert out{pem(cert.get()), pem(key.get()), dir_ + "/cert-" + std::to_string(serial) + ".crt",
                 dir_ + "/cert-" + std::to_string(serial) + ".key"};
  writeFile(out.CertFile, out.CertPEM);
  writeFile(out.KeyFile, out.KeyPEM);
  return out;
}

}  // namespace dravik::fakes
