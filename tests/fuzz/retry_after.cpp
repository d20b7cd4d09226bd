// A payload server's "Retry-After" as a transfer reads it before it tries again: delta-seconds
// or an HTTP date. The wait it gives is never negative, and delta-seconds are taken exactly.

#include <chrono>

#include "base/text.h"
#include "fuzz_target.h"
#include "net/http_client.h"

namespace sorn::fuzz {

void fuzzInput(std::string_view bytes) {
  // A fixed moment, so that an input means the same in every run.
  const auto now = std::chrono::sys_days(std::chrono::year(2026) / 9 / 25) + std::chrono::hours(2);
  const auto delay = net::retryAfterDelay(bytes, now);
  if (!delay)
    return;
  require(delay->count() >= 0, "a negative wait");
  const std::string_view value = trimSpace(bytes);
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos)
    require(delay->count() == std::stoll(std::string(value)) * 1000,
            "delta-seconds not taken exactly");
}

}  // namespace sorn::fuzz
