// A request's context: an immutable, shared chain of typed values with a deadline and a
// cancellation state. Deriving a context never changes its parent; cancelling a parent cancels
// every context derived from it.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace dravik::request {

using Clock = std::chrono::steady_clock;

enum class ContextErr { None, Canceled, DeadlineExceeded };

// A typed key; keys are told apart by their address, so each is one named constant.
template <class T>
struct Key {
  std::string_view name;
};

namespace detail {
struct CancelState;
struct Node;
}  // namespace detail

class Context;

// Cancels the context it was made with; calling it again does nothing.
using CancelFunc = std::function<void()>;

// Keeps a cancellation callback registered; removes it when destroyed.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  CallbackRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id);
  CallbackRegistration(CallbackRegistration&&) noexcept = default;
  CallbackRegistration& operator=(CallbackRegistration&&) noexcept;
  ~CallbackRegistration();

 private:
  void release();
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The empty context: no values, no deadline, never cancelled.
  Context();
  static Context Background() { return Context(); }

  std::pair<Context, CancelFunc> WithCancel() const;
  // The earlier of this context's deadline and the given one applies.
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;

  template <class T>
  Context WithValue(const Key<T>& key, T value) const {
    return withValue(&key, std::any(std::move(value)));
  }
  // The nearest value under the key, or null.
  template <class T>
  const T* Value(const Key<T>& key) const {
    const std::any* v = find(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // The same values with no deadline and no cancellation, for work that must outlive the request.
  Context WithoutDeadline() const;

  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (zero once it passed), or none without a deadline.
  std::optional<Clock::duration> Remaining() const;
  ContextErr Err() const;
  bool Done() const { return Err() != ContextErr::None; }

  // Runs the callback once when the context is cancelled (at once when it already is). Deadlines
  // do not fire callbacks: blocking calls wait at most Remaining() and then look at Err().
  CallbackRegistration OnCancel(std::function<void()> callback) const;

  // Waits until the duration passed, the deadline passed or the context was cancelled; true when
  // the whole duration passed with the context still live.
  bool Sleep(Clock::duration duration) const;

 private:
  explicit Context(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}
  Context withValue(const void* key, std::any value) const;
  const std::any* find(const void* key) const;
  std::pair<Context, CancelFunc> derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<const detail::Node> node_;
};

}  // namespace dravik::request
