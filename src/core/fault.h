#pragma once
// Programming errors (duplicate registrations, timer misuse, a log output
// chosen too late) are faults: they throw Fault, which unwinds to the crash
// guard at the top of the thread. The guard reports it and ends the process.
#include <stdexcept>
#include <string>

namespace zv {

class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& msg) : std::runtime_error(msg) {}
};

[[noreturn]] inline void Panic(const std::string& msg) { throw Fault(msg); }

}  // namespace zv
