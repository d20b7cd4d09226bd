#pragma once
// Memory for large buffers that are written and read all over, such as a decoder's window.

#include <cstddef>

namespace sorn::platform {

// `size` bytes, uninitialised, that the system may back with large pages: touching them then
// takes a few page faults instead of one per 4 KiB page, and reaching into them misses the
// address translation cache less. nullptr when out of memory. Give back with freeLargeBuffer.
// Linux: 2 MiB-aligned and advised as transparent huge pages (madvise MADV_HUGEPAGE) from 2 MiB
// on, the size rounded up to whole 2 MiB; smaller sizes come from malloc. Windows: malloc (its
// large pages need a privilege that a player's account does not hold).
void* allocateLargeBuffer(size_t size);
// Frees what allocateLargeBuffer gave; nullptr does nothing.
void freeLargeBuffer(void* p);

}  // namespace sorn::platform
