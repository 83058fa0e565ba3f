#include "toolkit/thread_role.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace dravik::toolkit {
namespace {

// The kernel's own layout of sched_setattr's argument (the C library has no wrapper).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};

// The slice a serving thread asks for. The fair scheduler runs the woken thread whose slice
// ends first: with its 3 ms default on eight cores, an I/O thread woken behind busy handler
// workers, database back ends or load generators waited a whole slice of theirs, and so did
// the connections it serves. A serving thread runs a few microseconds per wake-up, so the
// short slice costs it nothing. Kernels without per-thread slices ignore the value.
constexpr std::uint64_t ServingSliceNs = 100'000;

void setSlice(std::uint64_t ns) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  attr.runtime = ns;
  // The call sets the nice value too: keep the one the thread has (an operator's `nice`).
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return;
  attr.nice = nice;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0U);
}

void setBatch() {
  sched_param param{};
  (void)::sched_setscheduler(0, SCHED_BATCH, &param);
}

}  // namespace

void SetThreadRole(std::string_view name, ThreadRole role) {
  const std::string shortName(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), shortName.c_str());
  switch (role) {
    case ThreadRole::Serving: setSlice(ServingSliceNs); break;
    case ThreadRole::Handler: break;
    case ThreadRole::Batch: setBatch(); break;
  }
}

}  // namespace dravik::toolkit
