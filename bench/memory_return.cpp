// bench-deps: dravik_contact_group dravik_json
//
// What the return of freed pages after a large body costs (server/freed_pages.h): a handler
// thread decodes a 15 MB contact group of 300,000 small external contacts (its JSON document and
// its records, as POST /contact_group does) and frees it, then malloc_trim runs on another thread,
// as the server's return does. Timed: the return alone, and the return when nothing large was
// freed (what a return costs a quiet server). Counters: the resident bytes it gave back.
//
//   scripts/bench memory_return
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "contact_group/contact_group.h"
#include "json/json.h"

#include <nlohmann/json.hpp>

namespace {

using namespace dravik;

std::string groupBody(std::size_t contacts) {
  std::string body = R"({"name":"flood","contacts":{"external":[)";
  char item[64];
  for (std::size_t i = 0; i < contacts; ++i) {
    const int n = std::snprintf(item, sizeof item, R"(%s{"contact_info":"c%07zu@x.io","method":"email"})", i ? "," : "", i);
    body.append(item, static_cast<std::size_t>(n));
  }
  body += R"(],"users":[]}})";
  return body;
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, pages = 0;
  statm >> size >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The server's allocator settings (cmd/dravik/malloc_arenas.h): 64 arenas, 4 MB kept at each
// arena's top and mapped on its own from 4 MB.
const bool serverAllocator = [] {
  (void)mallopt(M_ARENA_MAX, 64);
  (void)mallopt(M_TRIM_THRESHOLD, 4 << 20);
  (void)mallopt(M_MMAP_THRESHOLD, 4 << 20);
  return true;
}();

// What a handler thread's arena still holds after a request: in the server, a few small blocks
// made during the decode outlive it (a cached entry, a connection's buffer), so the freed space
// below them cannot go back with the arena's top.
std::vector<std::unique_ptr<char[]>> outliving;

// Decodes the body on a handler-like thread, which keeps its arena from one body to the next,
// and frees what it built.
class Handler {
 public:
  Handler() : thread_([this] { run(); }) {}
  ~Handler() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Decode(const std::string& body) {
    std::unique_lock lock(mu_);
    body_ = &body;
    cv_.notify_all();
    cv_.wait(lock, [this] { return body_ == nullptr; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || body_ != nullptr; });
      if (stop_) return;
      {
        auto doc = json::Read(*body_);
        if (!doc) std::abort();
        auto group = contact_group::ContactGroup::FromJSON(*doc);
        benchmark::DoNotOptimize(group);
        outliving.push_back(std::make_unique<char[]>(64));
      }
      body_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const std::string* body_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

void BM_ReturnAfterA15MBBody(benchmark::State& state) {
  const std::string body = groupBody(300'000);
  Handler handler;
  double returned = 0;
  for (auto _ : state) {
    state.PauseTiming();
    handler.Decode(body);
    const std::size_t before = residentBytes();
    state.ResumeTiming();
    (void)::malloc_trim(0);
    state.PauseTiming();
    returned += static_cast<double>(before - std::min(before, residentBytes()));
    state.ResumeTiming();
  }
  state.counters["returned_MiB"] = benchmark::Counter(returned / (1 << 20), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ReturnAfterA15MBBody)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ReturnWithNothingFreed(benchmark::State& state) {
  (void)::malloc_trim(0);
  for (auto _ : state) (void)::malloc_trim(0);
}
BENCHMARK(BM_ReturnWithNothingFreed)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
