#pragma once
// A host name whose lookup blocks (see slow_lookup.cpp).

#include <chrono>
#include <string_view>

namespace sorn::net::testing {

inline constexpr std::string_view kSlowLookupHost = "slow-lookup.sorn-test.invalid";

// While one exists, lookups of kSlowLookupHost block; its end lets them fail ("not found") and
// waits for them to leave.
class SlowLookupHold {
 public:
  SlowLookupHold();
  ~SlowLookupHold();
  SlowLookupHold(const SlowLookupHold&) = delete;
  SlowLookupHold& operator=(const SlowLookupHold&) = delete;

  // True once a lookup of the slow name has begun since this hold was made.
  bool waitForLookup(std::chrono::milliseconds timeout);
};

}  // namespace sorn::net::testing
