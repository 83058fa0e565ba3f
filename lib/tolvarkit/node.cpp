/*
 * Every accessor holds the node's mutex for its whole body, and getters return copies, so no
 * reference to a guarded field escapes the lock. Two calls in a row are not atomic together.
 */
#include "tolvarkit/node.h"

namespace tolvarkit {

URL TolvarNode::GetURL() const {
  std::lock_guard lock(mu_);
  return url_;
}

std::string TolvarNode::GetCurrentTopology() const {
  std::lock_guard lock(mu_);
  return currentTopology_;
}

std::string TolvarNode::SemVer() const {
  std::lock_guard lock(mu_);
  return semVer_;
}

std::string TolvarNode::Identifier() const {
  std::lock_guard lock(mu_);
  return identifier_;
}

std::string TolvarNode::Key() const {
  std::lock_guard lock(mu_);
  // Reads the field directly: calling GetURL() here would lock the non-recursive mutex twice.
  return url_.String();
}

void TolvarNode::setURL(URL url) {
  std::lock_guard lock(mu_);
  url_ = std::move(url);
}

void TolvarNode::setCurrentTopology(std::string hash) {
  std::lock_guard lock(mu_);
  currentTopology_ = std::move(hash);
}

void TolvarNode::setIdentity(std::string identifier, std::string semVer) {
  // One lock covers both fields, so no other writer gets between them.
  std::lock_guard lock(mu_);
  identifier_ = std::move(identifier);
  semVer_ = std::move(semVer);
}

void TolvarNode::setIdentifier(std::string identifier) {
  std::lock_guard lock(mu_);
  identifier_ = std::move(identifier);
}

}  // namespace tolvarkit
