#include "net/url.h"

#include <algorithm>
#include <cstring>

#include "base/ip_literal.h"
#include "base/text.h"

namespace sorn::net {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0';
}

Error parseError(std::string_view text, std::string_view reason) {
  std::string msg = "parse \"";
  msg += text;
  msg += "\": ";
  msg += reason;
  return Error(std::move(msg));
}

// Every "%" starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%')
      continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
      return false;
    i += 2;
  }
  return true;
}

bool validRegName(std::string_view host) {
  for (char c : host)
    if (!isUnreserved(c) && !isSubDelim(c) && c != '%')
      return false;
  return validEscapes(host);
}

bool validUserInfo(std::string_view info) {
  for (char c : info)
    if (!isUnreserved(c) && !isSubDelim(c) && c != '%' && c != ':')
      return false;
  return validEscapes(info);
}

bool validPort(std::string_view port) {
  if (port.size() > 5)
    return false;
  unsigned value = 0;
  for (char c : port) {
    if (!isDigit(c))
      return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value <= 65535;
}

// Splits "host[:port]" or "[v6][:port]" into the Url's fields.
Result<void> parseAuthorityHost(std::string_view text, std::string_view host, Url& u) {
  u.host = std::string(host);
  std::string_view name = host;
  std::string_view portPart;
  bool hasPort = false;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos)
      return fail(parseError(text, "missing ']' in host"));
    name = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return fail(parseError(text, "invalid characters after ']' in host"));
      hasPort = true;
      portPart = after.substr(1);
    }
    // A zone ("%25eth0") is allowed after the address itself.
    std::string_view addr = name.substr(0, name.find('%'));
    if (addr.size() != name.size() && !name.substr(addr.size()).starts_with("%25"))
      return fail(parseError(text, "invalid IPv6 zone in host"));
    if (!parseIPv6(addr))
      return fail(parseError(text, "invalid IPv6 address in host"));
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      hasPort = true;
      portPart = host.substr(colon + 1);
      name = host.substr(0, colon);
    }
    if (!validRegName(name))
      return fail(parseError(text, "invalid character in host name"));
  }
  if (hasPort && !validPort(portPart))
    return fail(parseError(text, "invalid port \":" + std::string(portPart) + "\" after host"));
  u.hostname = std::string(name);
  u.port = std::string(portPart);
  return {};
}

}  // namespace

std::string Url::origin() const {
  return scheme + "://" + host;
}

Result<Url> parseUrl(std::string_view text) {
  if (text.empty())
    return fail(parseError(text, "empty URL"));
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return fail(parseError(text, "invalid control character in URL"));
    if (c == ' ')
      return fail(parseError(text, "invalid space in URL"));
  }

  Url u;
  std::string_view rest = text;

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!validEscapes(u.fragment))
      return fail(parseError(text, "invalid URL escape in fragment"));
  }

  size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':') {
    char c = rest[colon];
    bool ok = isAlpha(c) || (colon > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok)
      break;
    ++colon;
  }
  if (colon == 0 || colon >= rest.size() || rest[colon] != ':')
    return fail(parseError(text, "missing protocol scheme"));
  u.scheme = std::string(rest.substr(0, colon));
  rest = rest.substr(colon + 1);

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
    if (!validEscapes(u.rawQuery))
      return fail(parseError(text, "invalid URL escape in query"));
  }

  if (!rest.starts_with('/')) {
    u.opaque = true;
    u.path = std::string(rest);
    if (!validEscapes(u.path))
      return fail(parseError(text, "invalid URL escape in path"));
    return u;
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUserInfo = true;
      if (!validUserInfo(authority.substr(0, at)))
        return fail(parseError(text, "invalid user information"));
      host = authority.substr(at + 1);
    }
    for (unsigned char c : host)
      if (c >= 0x80)
        return fail(parseError(text, "invalid character in host name"));
    SORN_TRY(parseAuthorityHost(text, host, u));
  }

  for (unsigned char c : rest)
    if (c == '[' || c == ']' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}')
      return fail(parseError(text, "invalid character in path"));
  if (!validEscapes(rest))
    return fail(parseError(text, "invalid URL escape in path"));
  u.path = std::string(rest);
  return u;
}

std::string queryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(ch)) {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool isLoopbackLiteral(std::string_view hostname) {
  if (auto a4 = parseIPv4(hostname))
    return (*a4)[0] == 127;
  auto a6 = parseIPv6(hostname);
  if (!a6)
    return false;
  static constexpr IPv6Address kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (*a6 == kLoopback)
    return true;
  // An IPv4-mapped 127.x address (::ffff:127.x.x.x) reaches the IPv4 loopback all the same.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(kMapped), std::end(kMapped), a6->begin()) && (*a6)[12] == 127;
}

std::string normalizedHTTPPort(const Url& u) {
  if (!u.port.empty())
    return u.port;
  const std::string scheme = toLowerUnicode(u.scheme);
  if (scheme == "https")
    return "443";
  if (scheme == "http")
    return "80";
  return "";
}

bool sameHTTPOrigin(const Url& a, const Url& b) {
  return toLowerUnicode(a.scheme) == toLowerUnicode(b.scheme) &&
         toLowerUnicode(a.hostname) == toLowerUnicode(b.hostname) &&
         normalizedHTTPPort(a) == normalizedHTTPPort(b);
}

std::optional<std::string> urlAtHTTPOrigin(const Url& base, std::string_view path) {
  const std::string scheme = toLowerUnicode(base.scheme);
  if (base.opaque || base.hostname.empty() || base.hasUserInfo ||
      (scheme != "http" && scheme != "https"))
    return std::nullopt;
  return scheme + "://" + base.host + std::string(path);
}

bool isIpLiteral(std::string_view hostname) {
  return parseIPv4(hostname) || parseIPv6(hostname);
}

}  // namespace sorn::net
