#pragma once
// Hands the calling thread's cached free memory back to the allocator when
// that is tcmalloc (nothing otherwise), so that a thread going to sleep
// after a burst keeps nothing the process could give back to the system.
extern "C" void MallocExtension_MarkThreadIdle() __attribute__((weak));

namespace zv {

inline void MarkThreadIdle() {
  if (MallocExtension_MarkThreadIdle) MallocExtension_MarkThreadIdle();
}

}  // namespace zv
