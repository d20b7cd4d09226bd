// Per-thread slots on POSIX: pthread keys.

#include <pthread.h>

#include "platform/thread_slot.h"

namespace sorn::platform {

ThreadSlot::ThreadSlot(Dispose dispose) : dispose_(dispose) {
  pthread_key_t key;
  valid_ = pthread_key_create(&key, dispose) == 0;
  key_ = valid_ ? std::uintptr_t(key) : 0;
}

void* ThreadSlot::get() const {
  return valid_ ? pthread_getspecific(pthread_key_t(key_)) : nullptr;
}

void ThreadSlot::set(void* value) {
  if (!valid_ || pthread_setspecific(pthread_key_t(key_), value) != 0) {
    if (value)
      dispose_(value);
  }
}

}  // namespace sorn::platform
