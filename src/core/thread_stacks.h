#pragma once
// Stack traces of every thread of the process, as served by the debug_stack
// control method. Other threads are asked for their stacks with the signal
// SIGRTMIN+4, which this module takes for itself on first use.
#include <cstddef>
#include <string>
#include <string_view>

namespace zv {

// Ends a dump that was cut to fit its size limit.
inline constexpr std::string_view kThreadStacksTruncated = "... truncated\n";

// One block per thread of /proc/self/task, in thread id order, blocks
// separated by a blank line:
//
//   thread 12345 "name" (current)
//   <one symbolized, demangled frame a line>
//
// "(current)" marks the calling thread. A thread that does not answer within
// 100 ms (it blocks the signal, or is stopped) shows "(no answer)" instead of
// frames; threads that exit meanwhile are left out. The text never exceeds
// maxBytes: a longer dump is cut after a whole line and ends with
// kThreadStacksTruncated, or is empty when even that does not fit. Dumps run
// one at a time; callers wait for each other.
std::string AllThreadStacks(size_t maxBytes = 65536);

}  // namespace zv
