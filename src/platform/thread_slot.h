#pragma once
// One pointer per thread, and what becomes of it when its thread ends.

#include <cstdint>

namespace sorn::platform {

// Holds one pointer for each thread, null until that thread sets it. When a thread ends with a
// pointer in the slot, `dispose` is called with it on that thread. Unlike a thread_local object
// with a destructor, it does not hang on the order in which the C++ runtime takes a thread down
// (mingw-w64's emulated thread-local storage frees such an object before its destructor runs).
// POSIX: a pthread key with a destructor. Windows: fiber-local storage (FlsAlloc), whose
// callback runs when the thread ends. A slot lives as long as the process (make it a static):
// it is never given back. Should the system have no slot left, get() gives null and set()
// disposes of its pointer at once.
class ThreadSlot {
 public:
  using Dispose = void (*)(void*);
  explicit ThreadSlot(Dispose dispose);
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  void* get() const;
  // Replaces this thread's pointer; the one it held is the caller's to dispose of.
  void set(void* value);

 private:
  Dispose dispose_;
  bool valid_ = false;
  std::uintptr_t key_ = 0;
};

}  // namespace sorn::platform
