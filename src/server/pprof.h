// The profiling pages of the internal listener, answered outside the chain: an index, the heap
// statistics of the allocator, and the process's threads with their state and kernel stacks.
#pragma once

#include "server/http.h"

namespace dravik::server {

// "/debug/pprof/" gives the index, "/debug/pprof/heap" and "/debug/pprof/threads" the pages; any
// other name is answered 404.
void ProfilingPages(ResponseWriter& w, Request& r);

}  // namespace dravik::server
