// The agent clients of a suite that talks to fake agents: they present the test PKI's client
// certificate and trust its CA.
#pragma once

#include "config/keys_lumbra.h"
#include "config/store.h"
#include "fakes/test_pki.h"

namespace dravik::testsupport {

// One PKI for the whole test program: its keys take a while to make. Its folder goes at exit.
inline fakes::TestPKI& AgentPKI() {
  static fakes::TestPKI pki;
  return pki;
}

inline void UseAgentPKI(const fakes::TestPKI& pki) {
  config::Set(config::keys::VantrelCertificatePath, pki.Dir());
  config::Set(config::keys::VantrelLocalCert, "client.crt");
  config::Set(config::keys::VantrelLocalKey, "client.key");
  config::Set(config::keys::VantrelCACert, pki.CAFile());
  config::Set(config::keys::VantrelTimeout, "5s");
}

}  // namespace dravik::testsupport
