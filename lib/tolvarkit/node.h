// One database node as the client knows it. Nodes are shared records: the client's two lists hold
// references to them, and every field may change while requests run, so each read takes a lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolvarkit/url.h"

namespace tolvarkit {

class TolvarNode {
 public:
  explicit TolvarNode(URL url, std::string identifier = {}, std::string currentTopology = {})
      : url_(std::move(url)), identifier_(std::move(identifier)), currentTopology_(std::move(currentTopology)) {}

  URL GetURL() const;
  std::string GetCurrentTopology() const;
  std::string SemVer() const;
  std::string Identifier() const;
  // The URL's text: two nodes with the same text are the same node.
  std::string Key() const;

  void setURL(URL url);
  void setCurrentTopology(std::string hash);
  void setIdentity(std::string identifier, std::string semVer);
  void setIdentifier(std::string identifier);

 private:
  mutable std::mutex mu_;
  URL url_;
  std::string identifier_;
  std::string currentTopology_;
  std::string semVer_;
};

using NodePtr = std::shared_ptr<TolvarNode>;
using Nodes = std::vector<NodePtr>;

}  // namespace tolvarkit
