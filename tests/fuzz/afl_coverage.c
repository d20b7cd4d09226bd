// Edge coverage for AFL++ from GCC's own instrumentation. The fuzz build compiles the product
// with -fsanitize-coverage=trace-pc, which calls this at the start of every basic block; the
// edge from the previous block is counted in AFL++'s map of 2^16 counters the way its classic
// instrumentation does. AFL++'s GCC plugin would do the same inline, but Debian's plugin was
// built for another GCC release than the one installed and refuses to load (see scripts/fuzz).
// This file itself is compiled without coverage (only C++ gets it), so it never calls itself.

#include <stdint.h>

extern uint8_t* __afl_area_ptr;  // the shared map, or a private one outside the fuzzer
extern const char __executable_start[];

static __thread uint16_t previous;

void __sanitizer_cov_trace_pc(void) {
  // Blocks are named by their offset in the executable, which does not move with its address.
  const uint64_t offset =
      (uint64_t)(uintptr_t)__builtin_return_address(0) - (uint64_t)(uintptr_t)__executable_start;
  const uint16_t current = (uint16_t)((offset * 0x9e3779b97f4a7c15ull) >> 48);
  uint8_t* counter = &__afl_area_ptr[current ^ previous];
  // Never back to zero: a counter that wraps would hide the edge.
  *counter = (uint8_t)(*counter + 1 + (*counter == 0xff));
  previous = current >> 1;
}
