#include "base/ip_literal.h"

namespace sorn {

std::optional<IPv4Address> parseIPv4(std::string_view text) {
  IPv4Address out{};
  size_t part = 0, i = 0;
  for (;;) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
      return std::nullopt;
    unsigned value = 0;
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + unsigned(text[i] - '0');
      if (value > 255 || (i > start && text[start] == '0'))
        return std::nullopt;
      ++i;
    }
    out[part++] = uint8_t(value);
    if (part == 4)
      return i == text.size() ? std::optional(out) : std::nullopt;
    if (i >= text.size() || text[i] != '.')
      return std::nullopt;
    ++i;
  }
}

std::optional<IPv6Address> parseIPv6(std::string_view text) {
  IPv6Address out{};
  size_t filled = 0;          // bytes written so far
  std::optional<size_t> gap;  // where "::" stands, in bytes
  size_t i = 0;
  if (text.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == text.size())
      return out;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }
  for (;;) {
    // An IPv4 tail takes the last four bytes.
    const size_t end = text.find(':', i);
    const std::string_view group = text.substr(i, end == std::string_view::npos ? end : end - i);
    if (end == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (filled + 4 > 16)
        return std::nullopt;
      auto v4 = parseIPv4(group);
      if (!v4)
        return std::nullopt;
      for (uint8_t b : *v4)
        out[filled++] = b;
      break;
    }
    if (group.empty() || group.size() > 4 || filled + 2 > 16)
      return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0)
        return std::nullopt;
      value = value * 16 + unsigned(digit);
    }
    out[filled++] = uint8_t(value >> 8);
    out[filled++] = uint8_t(value);
    if (end == std::string_view::npos)
      break;
    i = end + 1;
    if (i < text.size() && text[i] == ':') {
      if (gap)
        return std::nullopt;  // a second "::"
      gap = filled;
      ++i;
      if (i == text.size())
        break;
    } else if (i == text.size()) {
      return std::nullopt;  // a lone ":" at the end
    }
  }
  if (gap) {
    if (filled == 16)
      return std::nullopt;  // "::" must stand for at least one group
    const size_t tail = filled - *gap;
    IPv6Address expanded{};
    for (size_t k = 0; k < *gap; ++k)
      expanded[k] = out[k];
    for (size_t k = 0; k < tail; ++k)
      expanded[16 - tail + k] = out[*gap + k];
    return expanded;
  }
  return filled == 16 ? std::optional(out) : std::nullopt;
}

std::string formatIPv4(const IPv4Address& address) {
  std::string out;
  for (size_t k = 0; k < address.size(); ++k) {
    if (k > 0)
      out += '.';
    out += std::to_string(address[k]);
  }
  return out;
}

}  // namespace sorn
