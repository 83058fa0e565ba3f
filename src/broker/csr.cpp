/*
 * Checks that an agent's certificate request is well formed and names the expected broker.
 * checkCSR takes the text through a chain of steps, each able to end it with an error: the first
 * PEM block is decoded to DER, the DER is parsed as a request, and the subject's common name is
 * compared with the given one. The small structs are deleters, so what OpenSSL allocates here is
 * freed on the early returns too.
 */
#include "broker/csr.h"

#include <memory>
#include <optional>
#include <string>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace dravik::broker {
namespace {

struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
struct BIOFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// The first PEM block of any type: its bytes, or none when the text holds no block.
std::optional<std::string> firstPEMBlock(std::string_view text) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::unique_ptr<char, OpenSSLFree> n(name), h(header);
  std::unique_ptr<unsigned char, OpenSSLFree> d(data);
  // A failed read leaves its reason in the thread's error queue, where openSSLReason would later
  // pick it up as the cause of an unrelated parse failure.
  ERR_clear_error();
  if (!ok) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
}

std::string openSSLReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed certificate request";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The subject's common name as UTF-8; the last one when the subject names several.
std::optional<std::string> commonName(X509_REQ* req) {
  X509_NAME* subject = X509_REQ_get_subject_name(req);
  if (!subject) return std::nullopt;
  int index = -1;
  // Each search starts after the index it is given, so -1 begins at the first entry. With common
  // names at entries 1 and 3, index ends as 3.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i))
    index = i;
  // A subject without a common name gives an empty string; nullopt is kept for a name that cannot
  // be read.
  if (index < 0) return std::string();
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return std::nullopt;
  std::unique_ptr<unsigned char, OpenSSLFree> owned(utf8);
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
}

errors::Error invalidCSR(std::string reason) {
  return errors::Wrap(errors::New(errors::ErrInvalidValue, std::move(reason)), errors::ErrInvalidValue, "invalid CSR");
}

}  // namespace

errors::Status checkCSR(std::string_view pem, std::string_view cn) {
  auto der = firstPEMBlock(pem);
  if (!der) return std::unexpected(errors::New(errors::ErrInvalidValue, "failed to decode PEM block"));
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<X509_REQ, ReqFree> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
  if (!req) return std::unexpected(invalidCSR(openSSLReason()));
  // d2i_X509_REQ moves p past the bytes it consumed: a 600-byte request in a 604-byte block leaves
  // p 4 bytes short of the end.
  if (p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    return std::unexpected(invalidCSR("trailing data after the certificate request"));
  }
  auto name = commonName(req.get());
  if (!name) return std::unexpected(invalidCSR("unreadable subject common name"));
  if (*name != cn) {
    return std::unexpected(errors::New(errors::ErrInvalidValue,
                                       "the CN of the provided CSR does not match the CN of the broker being updated"));
  }
  return {};
}

}  // namespace dravik::broker
