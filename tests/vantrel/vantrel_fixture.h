// The agent-client suites' base: a test PKI whose files the settings name, a logger that keeps
// every line, and clients of fake agents, each on a port no earlier peer of the process had (the
// transports are pooled by address for the life of the process).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/keys_lumbra.h"
#include "config/store.h"
#include "fakes/tavo_agent.h"
#include "fakes/test_pki.h"
#include "json/json.h"
#include "logger/logger.h"
#include "support/agent_pki.h"
#include "support/recording_log.h"
#include "vantrel/client.h"

namespace dravik::vantrel::testing_vantrel {

using testsupport::LogLine;
using testsupport::RecordingLog;

class VantrelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new fakes::TestPKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    config::ResetStore();
    testsupport::UseAgentPKI(*pki_);
    log_ = std::make_shared<RecordingLog>();
  }
  void TearDown() override { config::ResetStore(); }

  // An agent whose certificate names 127.0.0.1, so clients without a CN map accept it.
  std::unique_ptr<fakes::FakeAgent> Agent(const std::string& cn = "agent-1", bool ipSAN = true,
                                          bool foreign = false) {
    return std::make_unique<fakes::FakeAgent>(*pki_, fakes::TestPKI::Names{.CN = cn, .IPLoopback = ipSAN, .Foreign = foreign});
  }
  std::shared_ptr<Client> ClientOf(const fakes::FakeAgent& agent, std::shared_ptr<const ClusterCNs> cns = nullptr) {
    return NewClient(agent.Address(), std::move(cns), log_, nullptr);
  }
  static std::shared_ptr<const ClusterCNs> CNs(ClusterCNs map) {
    return std::make_shared<const ClusterCNs>(std::move(map));
  }

  static inline fakes::TestPKI* pki_ = nullptr;
  std::shared_ptr<RecordingLog> log_;
};

}  // namespace dravik::vantrel::testing_vantrel
