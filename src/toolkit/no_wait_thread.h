// Threads that serve many callers at once, the listeners' I/O threads, must never wait for room in
// a queue: while one waits, every connection it serves stalls. Such a thread marks itself once;
// code that would wait asks first and hands over without waiting instead.
#pragma once

namespace dravik::toolkit {

inline bool& noWaitMark() {
  thread_local bool marked = false;
  return marked;
}

inline void MarkThreadNoWait() { noWaitMark() = true; }
inline bool ThreadMustNotWait() { return noWaitMark(); }

}  // namespace dravik::toolkit
