/*
 * Turns the calling thread's stack, at most 64 frames deep, into text with one demangled frame per
 * line.
 */
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/fault.h"

namespace zv {

namespace {
// "binary(_ZN2zv3FooEv+0x12) [0x...]" -> "binary(zv::Foo()+0x12) [0x...]"
std::string Demangle(const char* sym) {
  std::string s(sym);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  // A frame without a symbol, such as "binary(+0x12)", has plus == open + 1 and is returned as it
  // came.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !out) return s;
  return s.substr(0, open + 1) + out.get() + s.substr(plus);
}
}  // namespace

std::string CaptureStackTrace(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols puts the pointers and strings in one malloc block, so a single free releases
  // everything.
  std::unique_ptr<char*, void (*)(void*)> syms(::backtrace_symbols(frames, n), std::free);
  std::string out;
  if (!syms) return out;
  for (int i = skip; i < n; ++i) {
    out += Demangle(syms.get()[i]);
    out += '\n';
  }
  return out;
}

}  // namespace zv
