// A payload server's "Retry-After" as a transfer reads it before it tries again: delta-seconds
// or an HTTP date. The wait it gives is never negative, delta-seconds are taken exactly, and a
// date waits only when it is still to come.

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
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos) {
    require(delay->count() == std::stoll(std::string(value)) * 1000,
            "delta-seconds not taken exactly");
    return;
  }
  // A date of an earlier year is past, one of a later year still to come. The year is found
  // from the end: the day name is any three bytes, white space among them.
  const std::string_view year = value.substr(value.size() - 17, 4);
  if (year < "2026")
    require(delay->count() == 0, "a wait for a date in a past year");
  if (year > "2026")
    require(delay->count() > 0, "no wait for a date in a year to come");
}

}  // namespace sorn::fuzz
