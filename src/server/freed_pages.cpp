#include "server/freed_pages.h"

#include <malloc.h>

#include <utility>

#include "toolkit/thread_role.h"

namespace dravik::server {

FreedPages::FreedPages() {
  thread_ = std::jthread([this](std::stop_token stop) {
    toolkit::SetThreadRole("dravik-pages", toolkit::ThreadRole::Handler);
    std::unique_lock lock(mu_);
    while (wake_.wait(lock, stop, [this] { return !asked_.empty(); })) {
      auto served = std::exchange(asked_, {});
      lock.unlock();
      (void)::malloc_trim(0);
      for (auto& done : served) done();
      lock.lock();
    }
  });
}

FreedPages::~FreedPages() { Stop(); }

void FreedPages::Ask(std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    asked_.push_back(std::move(done));
  }
  wake_.notify_one();
}

void FreedPages::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  thread_.request_stop();
  thread_.join();
  std::lock_guard lock(mu_);
  asked_.clear();
}

}  // namespace dravik::server
