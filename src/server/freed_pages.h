// Gives the allocator's free pages back to the system, on a thread of its own, when asked.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

#include "toolkit/bounded_queue.h"

namespace dravik::server {

// The allocator keeps what a thread freed in that thread's arena, for that arena's next use. After
// a large body was decoded and answered, the next large body often decodes in another arena, and
// the first one's pages stay resident beside it: sixteen 15 MB bodies saved one after another held
// up to 580 MB under a 256 MiB body budget. Asked after such a body, this has the allocator give
// its free pages back (malloc_trim) before the next is let in.
class FreedPages {
 public:
  FreedPages();
  ~FreedPages();
  FreedPages(const FreedPages&) = delete;
  FreedPages& operator=(const FreedPages&) = delete;

  // Runs done on the thread of the returns once a return that began after this call has ended.
  // Asks that come while one runs are served together by the next.
  void Ask(std::function<void()> done);

  // Serves the asks already made, then ends the thread; later asks are dropped. Called again, it
  // does nothing.
  void Stop();

 private:
  // Each ask comes from a share of at least a tenth of a body budget given back, and the budget
  // grants no large share while one is unanswered: a handful wait at most.
  static constexpr std::size_t kMostAsked = 256;

  void run();

  toolkit::BoundedQueue<std::function<void()>> asked_;
  std::thread thread_;
};

}  // namespace dravik::server
