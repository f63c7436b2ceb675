/*
 * Captures the calling thread's stack and renders it as text, one frame a line. CaptureStackTrace
 * collects return addresses and drops the innermost ones, SymbolizeFrames turns the rest into
 * symbol lines, and Readable demangles the C++ name inside each line.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/fault.h"

namespace zv {

namespace {
// "bin(_ZN2zv3FooEv+0x12) [0x40]" -> "bin(zv::Foo()+0x12) [0x40]"
std::string Readable(std::string_view frame) {
  const size_t open = frame.find('(');
  if (open == std::string_view::npos) return std::string(frame);
  const size_t end = frame.find_first_of("+)", open);
  // A frame without a symbol name, such as "bin(+0x12) [0x40]", has nothing to demangle.
  if (end == std::string_view::npos || end == open + 1) return std::string(frame);
  const std::string mangled(frame.substr(open + 1, end - open - 1));
  int status = 0;
  // Given no buffer, __cxa_demangle allocates one with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> plain(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                               std::free);
  if (status != 0 || !plain) return std::string(frame);
  std::string out(frame.substr(0, open + 1));
  out += plain.get();
  out += frame.substr(end);
  return out;
}
}  // namespace

std::string SymbolizeFrames(void* const* frames, int n) {
  std::string out;
  if (n <= 0) return out;
  // The array and its strings are one malloc block, so freeing the array frees both. When it is
  // null, raw addresses are printed instead.
  std::unique_ptr<char*, void (*)(void*)> syms(::backtrace_symbols(frames, n), std::free);
  for (int i = 0; i < n; ++i) {
    if (syms) {
      out += Readable(syms.get()[i]);
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "[%p]", frames[i]);
      out += addr;
    }
    out += '\n';
  }
  return out;
}

std::string CaptureStackTrace(int skip) {
  // Deeper stacks lose their outermost frames.
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (skip >= n) return "";
  return SymbolizeFrames(frames + skip, n - skip);
}

}  // namespace zv
