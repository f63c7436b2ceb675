#pragma once
// Programming errors (duplicate registrations, timer misuse, a log output
// chosen too late) are faults: they throw Fault, which unwinds to the crash
// guard at the top of the thread. The guard reports it, with the stack of
// the throw, and ends the process.
#include <stdexcept>
#include <string>

namespace zv {

// The current thread's stack as text, one frame a line, without the
// innermost `skip` frames.
std::string CaptureStackTrace(int skip = 1);
// Frames from backtrace(), one line each, C++ names demangled.
std::string SymbolizeFrames(void* const* frames, int n);

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& msg) : std::runtime_error(msg), stack_(CaptureStackTrace(2)) {}
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

[[noreturn]] inline void Panic(const std::string& msg) { throw Fault(msg); }

}  // namespace zv
