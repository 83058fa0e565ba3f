/*
 * Each task gets a thread, held in a mutex-guarded list until a later start or the close joins it;
 * a shared flag marks the ones that have ended.
 */
#include "broker/tasks.h"

#include <utility>

#include "request/accessors.h"

namespace dravik::broker {

bool TaskList::Start(const request::Context& ctx, Task task) {
  auto [taskCtx, cancel] = request::ContextCopyWithoutTimeout(ctx).WithCancel();
  // Declared before the lock, so it is destroyed after the unlock and its threads join outside the
  // mutex.
  std::list<Entry> finished;
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Finished threads are joined here, so the list stays as long as the refreshes actually running.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto& entry = tasks_.emplace_back(Entry{cancel, done, {}});
  entry.thread = std::jthread([taskCtx = std::move(taskCtx), task = std::move(task), done](std::stop_token stop) {
    task(taskCtx, stop);
    done->store(true);
  });
  return true;
}

void TaskList::Close() {
  std::list<Entry> running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taken out under the lock, so a second close finds nothing left to join.
    running.swap(tasks_);
  }
  // Every task is signalled before the first join, so their shutdowns overlap.
  for (auto& e : running) {
    if (e.cancel) e.cancel();
    e.thread.request_stop();
  }
  for (auto& e : running)
    if (e.thread.joinable()) e.thread.join();
}

std::size_t TaskList::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace dravik::broker
