// What a thread of ours does, told to the people reading top or perf (its name) and to the
// scheduler (how soon it must run once woken).
#pragma once

#include <string_view>

namespace dravik::toolkit {

enum class ThreadRole {
  // Serves many connections at once (the listeners' I/O threads): every moment it waits for a
  // processor, each of its connections waits too. It asks for short time slices, so that once
  // woken it runs before threads that asked for the default.
  Serving,
  // Runs one caller's work at a time (handler workers): the default.
  Handler,
  // Works through what piled up (span publishing, log writing): batch scheduling, so that its
  // wake-ups never take a processor from a serving thread; it still gets its fair share.
  Batch,
};

// Names the calling thread (up to 15 bytes are kept) and applies the role; each step that the
// system refuses is left out, since both only concern speed.
void SetThreadRole(std::string_view name, ThreadRole role);

}  // namespace dravik::toolkit
