// What the client suites share: a logger that keeps every line, waiting for a condition, and a
// client built on fake nodes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/lumbra_cluster.h"
#include "fakes/lumbra_node.h"
#include "support/wait.h"
#include "tolvarkit/client.h"

namespace tolvarkit::testing {

class RecordingLogger : public Logger {
 public:
  void Debugf(std::string_view line) override { add('D', line); }
  void Errorf(std::string_view line) override { add('E', line); }
  void Infof(std::string_view line) override { add('I', line); }
  void Warnf(std::string_view line) override { add('W', line); }

  // Lines of the level ('D', 'E', 'I', 'W'; 0 any) holding the text.
  std::size_t Count(char level, std::string_view text) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [l, line] : lines_) {
      if ((level == 0 || l == level) && line.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  std::vector<std::string> Lines(char level, std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, line] : lines_) {
      if ((level == 0 || l == level) && line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  void add(char level, std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(level, std::string(line));
  }
  mutable std::mutex mu_;
  std::vector<std::pair<char, std::string>> lines_;
};

// How long a call or a wait of a test may last before the test fails: it bounds only a fault (a
// node that never answers, a state that never comes), so it is far above what a busy machine
// takes, and far below ctest's time-out.
inline constexpr std::chrono::seconds kPatience{30};

// Polls the condition until it holds or the patience is spent.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = kPatience) {
  return dravik::testsupport::WaitFor(condition, limit);
}

inline Context Within(std::chrono::milliseconds limit) {
  auto [ctx, cancel] = Context().WithTimeout(limit);
  return ctx;
}

// Holds the answers of a fake node's handler until the test opens it. Bounded, so that a test
// that failed before opening it never leaves the node's serving thread behind for good.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 2 * kPatience, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when the test leaves its scope, whichever way it leaves.
struct OpenOnExit {
  std::shared_ptr<Gate> gate;
  ~OpenOnExit() { gate->Open(); }
};

// A client of every node of the cluster, with all of them active.
inline std::shared_ptr<TolvarClient> ClientOf(dravik::fakes::LumbraCluster& cluster, Config config = {},
                                              std::shared_ptr<Logger> log = nullptr) {
  config.Servers = cluster.URLs();
  auto client = NewClient(Within(kPatience), config, {log});
  EXPECT_TRUE(client) << (client ? "" : client.error().Text());
  if (!client) return nullptr;
  EXPECT_TRUE(Eventually([&] { return (*client)->ListActiveNodes().size() == cluster.Size(); }));
  return *client;
}

// The active node at the fake node's address.
inline NodePtr NodeAt(TolvarClient& client, const dravik::fakes::LumbraNode& node) {
  for (const auto& n : client.ListActiveNodes()) {
    if (n->GetURL().String() == node.URL()) return n;
  }
  return nullptr;
}

// A client of one fake node, for the suites of single operations.
class SingleNodeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = ClientOf(cluster_);
    ASSERT_TRUE(client_);
  }
  dravik::fakes::LumbraNode& node() { return cluster_.Node(0); }
  dravik::fakes::LumbraRequest last(std::string_view prefix) { return node().Requests(prefix).back(); }
  std::string lastTarget(std::string_view prefix) { return last(prefix).Target; }

  dravik::fakes::LumbraCluster cluster_{1};
  std::shared_ptr<TolvarClient> client_;
};

}  // namespace tolvarkit::testing
