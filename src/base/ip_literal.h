#pragma once
// IP address literals as inet_pton(3) reads them, the same on every platform: IPv4 as four
// decimal numbers 0-255 without leading zeros, IPv6 in the text forms of RFC 4291 (at most one
// "::", an IPv4 tail) without a zone.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorn {

using IPv4Address = std::array<uint8_t, 4>;
using IPv6Address = std::array<uint8_t, 16>;

std::optional<IPv4Address> parseIPv4(std::string_view text);
std::optional<IPv6Address> parseIPv6(std::string_view text);
// Dotted decimal, as inet_ntop(3) writes it.
std::string formatIPv4(const IPv4Address& address);

}  // namespace sorn
