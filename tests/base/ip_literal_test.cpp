#include "base/ip_literal.h"

#include <gtest/gtest.h>

namespace sorn {
namespace {

TEST(IpLiteral, BytesOfTheForms) {
  EXPECT_EQ(parseIPv4("192.168.0.255"), (IPv4Address{192, 168, 0, 255}));
  EXPECT_EQ(formatIPv4({10, 0, 0, 1}), "10.0.0.1");
  EXPECT_EQ(parseIPv6("::1"), (IPv6Address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(parseIPv6("1:203::ffff:127.0.0.2"),
            (IPv6Address{0, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 2}));
  EXPECT_FALSE(parseIPv4("1.2.3.04"));
  EXPECT_FALSE(parseIPv6("1::2::3"));
}

}  // namespace
}  // namespace sorn
