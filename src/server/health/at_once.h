// The requests the listeners answer on their I/O thread instead of handing them to a worker.
#pragma once

#include "server/http.h"

namespace dravik::server {

// Whether the request, as it arrives, is the health check, which reads only settings and memory:
// answered at once, it keeps answering while every worker is taken (callers that send a request and
// hang up can fill the pool and its queue) and costs no hand-off between threads.
bool AnswersAtOnce(const Request& r);

}  // namespace dravik::server
