/*
 * Implements contexts as linked nodes that are not changed once a Context holds them. Deriving
 * adds a node pointing to its parent: values are found by walking up, while cancel state and
 * deadline are carried in each node and read directly. Cancelling marks the shared state, wakes
 * sleepers and runs callbacks, which is how it reaches derived contexts. Deadlines start no timer;
 * they are compared with the clock when asked, so passing one runs no callback.
 */
#include "request/context.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace dravik::request {
namespace detail {

// The mutex guards canceled, nextId and callbacks. Once canceled is true it stays so, and ids
// start at 1 because 0 stands for no registration.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::uint64_t nextId = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // Our registration on the parent's state, so a cancelled parent cancels us.
  CallbackRegistration parentLink;

  void cancel() {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    {
      std::lock_guard lock(mu);
      if (canceled) return;
      canceled = true;
      // The callbacks are taken out under the lock but run after it is released, so they may use
      // this state without deadlock.
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, callback] : run) callback();
  }

  bool isCanceled() {
    std::lock_guard lock(mu);
    return canceled;
  }

  // Registers the callback; runs it at once (and gives id 0) when already cancelled.
  std::uint64_t add(std::function<void()> callback) {
    {
      std::lock_guard lock(mu);
      if (!canceled) {
        std::uint64_t id = nextId++;
        callbacks.emplace_back(id, std::move(callback));
        return id;
      }
    }
    callback();
    return 0;
  }

  // Does not wait for a running callback: once cancel has taken the list, nothing is found here
  // and the callback may still run.
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    std::erase_if(callbacks, [id](const auto& entry) { return entry.first == id; });
  }
};

// A null cancel means the context cannot be cancelled; the key stays null in nodes that carry no
// value.
struct Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::any value;
  std::shared_ptr<CancelState> cancel;
  std::optional<Clock::time_point> deadline;
};

}  // namespace detail

CallbackRegistration::CallbackRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& other) noexcept {
  if (this != &other) {
    // Ends the registration held so far; otherwise its callback would stay in the old state with
    // nobody left to remove it.
    release();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CallbackRegistration::~CallbackRegistration() { release(); }

void CallbackRegistration::release() {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

Context::Context() : node_(std::make_shared<const detail::Node>()) {}

Context Context::withValue(const void* key, std::any value) const {
  auto node = std::make_shared<detail::Node>();
  node->parent = node_;
  node->key = key;
  node->value = std::move(value);
  node->cancel = node_->cancel;
  node->deadline = node_->deadline;
  return Context(std::move(node));
}

const std::any* Context::find(const void* key) const {
  // The walk starts at the newest node, so a later value hides an earlier one under the same key.
  // Keys are compared by address.
  for (const detail::Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> Context::derive(std::optional<Clock::time_point> deadline) const {
  auto state = std::make_shared<detail::CancelState>();
  if (node_->cancel) {
    // The parent's list holds the child weakly, so a long-lived parent does not keep finished
    // children alive. If the parent is already cancelled, add runs the callback at once and the
    // child starts out cancelled.
    std::weak_ptr<detail::CancelState> weak = state;
    auto id = node_->cancel->add([weak] {
      if (auto s = weak.lock()) s->cancel();
    });
    state->parentLink = CallbackRegistration(node_->cancel, id);
  }
  auto node = std::make_shared<detail::Node>();
  node->parent = node_;
  node->cancel = state;
  node->deadline = node_->deadline;
  // A child can shorten the deadline but not extend it: with 2 s left on the parent, asking for 5
  // s keeps the 2 s.
  if (deadline && (!node->deadline || *deadline < *node->deadline)) node->deadline = deadline;
  CancelFunc cancel = [state] { state->cancel(); };
  return {Context(std::move(node)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return derive(std::nullopt); }

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const { return derive(deadline); }

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return derive(Clock::now() + timeout);
}

Context Context::WithoutDeadline() const {
  auto node = std::make_shared<detail::Node>();
  // Values stay reachable through the parent, but cancel and deadline are left empty, so neither
  // carries over.
  node->parent = node_;
  return Context(std::move(node));
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::optional<Clock::duration> Context::Remaining() const {
  if (!node_->deadline) return std::nullopt;
  auto left = *node_->deadline - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

ContextErr Context::Err() const {
  // Tested first, so a cancelled context reports Canceled even when its deadline has passed too.
  if (node_->cancel && node_->cancel->isCanceled()) return ContextErr::Canceled;
  if (node_->deadline && Clock::now() >= *node_->deadline) return ContextErr::DeadlineExceeded;
  return ContextErr::None;
}

CallbackRegistration Context::OnCancel(std::function<void()> callback) const {
  // Nothing can cancel this context, so the callback is dropped and the registration is empty.
  if (!node_->cancel) return {};
  auto id = node_->cancel->add(std::move(callback));
  return CallbackRegistration(node_->cancel, id);
}

// True means the full duration passed. A 10 s sleep with 3 s left to the deadline wakes after 3 s
// and gives false.
bool Context::Sleep(Clock::duration duration) const {
  auto until = Clock::now() + duration;
  bool limitedByDeadline = node_->deadline && *node_->deadline < until;
  if (limitedByDeadline) until = *node_->deadline;
  if (!node_->cancel) {
    std::this_thread::sleep_until(until);
    return !limitedByDeadline;
  }
  auto& state = *node_->cancel;
  std::unique_lock lock(state.mu);
  // The predicate reads canceled directly, since isCanceled would lock the mutex already held
  // here.
  bool canceled = state.cv.wait_until(lock, until, [&] { return state.canceled; });
  return !canceled && !limitedByDeadline;
}

}  // namespace dravik::request
