#include "base/large_pages.h"

namespace sorn {

// Large pages on Windows need SeLockMemoryPrivilege, which a player's account does not have.
void adviseLargePages(void*, size_t) {}

}  // namespace sorn
