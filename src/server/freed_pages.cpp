#include "server/freed_pages.h"

#include <malloc.h>

#include "toolkit/thread_role.h"

namespace dravik::server {

FreedPages::FreedPages() : asked_(kMostAsked), thread_([this] { run(); }) {}

FreedPages::~FreedPages() { Stop(); }

void FreedPages::run() {
  toolkit::SetThreadRole("dravik-pages", toolkit::ThreadRole::Handler);
  while (auto first = asked_.Pop()) {
    // What was asked before this return began is served by it.
    auto rest = asked_.TakeAll();
    (void)::malloc_trim(0);
    (*first)();
    for (auto& done : rest) done();
  }
}

void FreedPages::Ask(std::function<void()> done) {
  // Full (never, see kMostAsked) the return is skipped rather than waited for: the caller may be an
  // I/O thread, and an ask left unanswered would hold its budget's large charges for good.
  if (!asked_.TryPush(done) && !asked_.Closed()) done();
}

void FreedPages::Stop() {
  asked_.Close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace dravik::server
