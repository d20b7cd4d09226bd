#pragma once
// Large buffers (a manifest, its parsed form, its signed bytes) are written once, soon after
// they are allocated. Backed by small pages, each 4 KiB of them costs a page fault on that first
// write, and on a virtual machine a fault costs several microseconds: thousands of them took
// more time than the parsing itself. Large pages make that a handful.

#include <cstddef>

namespace sorn {

// Buffers smaller than this are left as they are.
inline constexpr size_t kLargePageSize = size_t{2} << 20;

// Asks the system to back [data, data + size) with large pages where it can, from the next
// first write on. Only whole large pages inside the range can be affected; contents never
// change. A hint: it may do nothing (the Win32 twin does nothing, since large pages need a
// privilege a player's account lacks) and it never fails. Any thread.
void adviseLargePages(void* data, size_t size);

}  // namespace sorn
