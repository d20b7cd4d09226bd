// Per-thread slots on Windows: fiber-local storage, whose callback runs as a thread ends.

#include <windows.h>

#include "platform/thread_slot.h"

namespace sorn::platform {

ThreadSlot::ThreadSlot(Dispose dispose) : dispose_(dispose) {
  const DWORD index = ::FlsAlloc(dispose);  // one calling convention on x64
  valid_ = index != FLS_OUT_OF_INDEXES;
  key_ = valid_ ? index : 0;
}

void* ThreadSlot::get() const {
  return valid_ ? ::FlsGetValue(DWORD(key_)) : nullptr;
}

void ThreadSlot::set(void* value) {
  if (!valid_ || !::FlsSetValue(DWORD(key_), value)) {
    if (value)
      dispose_(value);
  }
}

}  // namespace sorn::platform
