// The background tasks that broker requests leave running (check-tag refreshes). The server owns
// one list; closing it cancels every running task and waits for each to end, so none outlives the
// store, gateway and logger it uses.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "request/context.h"

namespace dravik::broker {

class TaskList {
 public:
  using Task = std::function<void(const request::Context& ctx, std::stop_token stop)>;

  TaskList() = default;
  ~TaskList() { Close(); }
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  // Runs the task on a thread of its own under a cancellable copy of the context's values (no
  // deadline). False once the list is closed: nothing is started then.
  bool Start(const request::Context& ctx, Task task);
  // Cancels the running tasks (their contexts and stop tokens) and joins them; later Starts fail.
  void Close();
  // Tasks started and not yet joined, finished ones included until the next Start reaps them.
  std::size_t Size() const;

 private:
  struct Entry {
    request::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  mutable std::mutex mu_;
  bool closed_ = false;
  std::list<Entry> tasks_;
};

}  // namespace dravik::broker
