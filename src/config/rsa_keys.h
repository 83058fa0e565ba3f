// RSA keys read from PEM text or files with OpenSSL, for the token signing keys of the settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/errors.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace dravik::config {

// An RSA key in OpenSSL's EVP_PKEY form, freed with its last holder; empty means none.
using RSAKey = std::shared_ptr<evp_pkey_st>;

// A PEM block holding an RSA private key in PKCS #1 form or, failing that, PKCS #8 form. None for
// empty text, no PEM block, another kind of key or bad contents.
RSAKey ParseRSAPrivateKeyPEM(std::string_view pem);
// A PEM block holding a PKIX public key or, failing that, a certificate; the key must be RSA.
RSAKey ParseRSAPublicKeyPEM(std::string_view pem);

// The file's content as text; "Configuration" error when it cannot be read.
errors::Result<std::string> ReadKeyFile(const std::string& path);

}  // namespace dravik::config
