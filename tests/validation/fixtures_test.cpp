#include "validation/fixtures.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sorn::validation {
namespace {

using namespace std::chrono_literals;

TEST(ValidationFixtures, ElapsedTimeIsRoundedToTheMillisecond) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {499us, "0s"},
      {500us, "1ms"},
      {850ms, "850ms"},
      {999ms + 499us, "999ms"},
      {999ms + 500us, "1s"},
      {12345ms, "12.345s"},
      {12340ms + 400us, "12.34s"},
      {62500ms, "1m2.5s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {3723004ms, "1h2m3.004s"},
      {-850ms, "-850ms"},
  };
  for (const auto& [elapsed, want] : cases)
    EXPECT_EQ(formatElapsed(elapsed), want) << elapsed.count() << "ns";
}

// The default text form of a map, as the request counts are printed: keys in byte order.
TEST(ValidationFixtures, MapsAreWrittenInTheirDefaultTextForm) {
  EXPECT_EQ(formatMap({{"payloads/b.raw", 2}, {"payloads/a.raw", 1}, {"Payloads/c.raw", 0}}),
            "map[Payloads/c.raw:0 payloads/a.raw:1 payloads/b.raw:2]");
  EXPECT_EQ(formatMap({}), "map[]");
}

}  // namespace
}  // namespace sorn::validation
