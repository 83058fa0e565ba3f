// The gateway's views over the library's client and nodes.
#include "lumbra/client.h"
#include "tolvarkit/client.h"

namespace dravik::lumbra {

namespace {

class libraryClient final : public TolvarClient {
 public:
  explicit libraryClient(std::shared_ptr<tolvarkit::TolvarClient> c) : c_(std::move(c)) {}

  void DeactivateNodes(const tolvarkit::Nodes& nodes) override { c_->DeactivateNodes(nodes); }
  tolvarkit::Nodes ListActiveNodes() const override { return c_->ListActiveNodes(); }
  void SetRequestFunc(RequestFunc hook) override { c_->SetRequestFunc(std::move(hook)); }
  void SetWatchInterval(std::chrono::nanoseconds interval) override { c_->SetWatchInterval(interval); }
  void WatchAndUpdate(const request::Context& ctx) override { c_->WatchAndUpdate(ctx); }

 private:
  std::shared_ptr<tolvarkit::TolvarClient> c_;
};

}  // namespace

std::shared_ptr<TolvarClient> AdaptTolvarClient(std::shared_ptr<tolvarkit::TolvarClient> client) {
  if (!client) return nullptr;
  return std::make_shared<libraryClient>(std::move(client));
}

std::string LibraryNode::GetCurrentTopology() const { return node_->GetCurrentTopology(); }
tolvarkit::URL LibraryNode::GetURL() const { return node_->GetURL(); }

}  // namespace dravik::lumbra
