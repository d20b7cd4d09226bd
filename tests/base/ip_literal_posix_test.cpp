// The address literals read as the C library's inet_pton(3) reads them, so that Windows, which
// has its own parser, gives the same answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "base/ip_literal.h"

namespace sorn {
namespace {

// Texts at the edges of what inet_pton accepts.
inline constexpr const char* kIPv4Texts[] = {
    "127.0.0.1",  "0.0.0.0", "255.255.255.255", "256.0.0.1",  "1.2.3",    "1.2.3.4.5", "01.2.3.4",
    "1.2.3.04",   "1.2.3.",  ".1.2.3",          "1..2.3",     "1.2.3.4 ", " 1.2.3.4",  "1.2.3.4\n",
    "0x7f.0.0.1", "",        "1.2.3.-4",        "1.2.3.1000", "00.1.2.3", "10.0.0.0"};

inline constexpr const char* kIPv6Texts[] = {"::",
                                             "::1",
                                             "1::",
                                             "1:2:3:4:5:6:7:8",
                                             "1:2:3:4:5:6:7::",
                                             "::2:3:4:5:6:7:8",
                                             "1:2:3:4:5:6:7:8:9",
                                             "1:2:3:4:5:6:7",
                                             "1::2::3",
                                             ":1:2:3:4:5:6:7",
                                             "1:2:3:4:5:6:7:",
                                             "::ffff:127.0.0.1",
                                             "::127.0.0.1",
                                             "1:2:3:4:5:6:1.2.3.4",
                                             "1:2:3:4:5:6:7:1.2.3.4",
                                             "::1.2.3",
                                             "::01.2.3.4",
                                             "12345::",
                                             "abcd::EF01",
                                             "g::",
                                             ":::",
                                             "1:::2",
                                             "fe80::1%eth0",
                                             "[::1]",
                                             "",
                                             "1.2.3.4",
                                             "::ffff:1.2.3.4:5",
                                             "1:2:3:4:5::1.2.3.4",
                                             "0:0:0:0:0:0:0:1",
                                             "00000::1",
                                             "::0000"};

TEST(IpLiteral, AcceptsExactlyWhatInetPtonAccepts) {
  for (const char* text : kIPv4Texts) {
    in_addr want;
    const bool ok = inet_pton(AF_INET, text, &want) == 1;
    auto got = parseIPv4(text);
    ASSERT_EQ(got.has_value(), ok) << '"' << text << '"';
    if (ok) {
      EXPECT_EQ(std::memcmp(got->data(), &want, 4), 0) << text;
    }
  }
  for (const char* text : kIPv6Texts) {
    in6_addr want;
    const bool ok = inet_pton(AF_INET6, text, &want) == 1;
    auto got = parseIPv6(text);
    ASSERT_EQ(got.has_value(), ok) << '"' << text << '"';
    if (ok) {
      EXPECT_EQ(std::memcmp(got->data(), &want, 16), 0) << text;
    }
  }
}

}  // namespace
}  // namespace sorn
