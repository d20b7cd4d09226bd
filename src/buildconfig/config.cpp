#include "buildconfig/config.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "launcher_build_json.h"
#include "net/url.h"

namespace sorn::buildconfig {

namespace {

constexpr std::string_view kFlagMissing =
    "embedded launcher allowInsecureHTTP must be an explicit boolean";
constexpr std::string_view kNotHttp = "embedded launcher endpoint must use http or https";
constexpr std::string_view kNotLoopback =
    "embedded launcher HTTP endpoint must use a literal loopback address";
constexpr std::string_view kLoopbackNeedsFlag =
    "embedded launcher loopback HTTP endpoint requires allowInsecureHTTP=true";
constexpr std::string_view kBadKey =
    "embedded launcher public key must be 64 hexadecimal characters";
constexpr std::string_view kKeyInvalid = "embedded launcher public key is invalid";

Result<void> checkEndpoint(std::string_view endpoint, bool allowInsecureHTTP) {
  Result<net::Url> url = net::parseUrl(endpoint);
  if (!url || url->opaque || url->hostname.empty() || url->hasUserInfo || url->hasQuery ||
      url->hasFragment)
    return fail(std::string(kNotHttp));
  const std::string scheme = asciiLower(url->scheme);
  if (scheme == "https")
    return {};
  if (scheme != "http")
    return fail(std::string(kNotHttp));
  if (!net::isIpLiteral(url->hostname) || !net::isLoopbackLiteral(url->hostname))
    return fail(std::string(kNotLoopback));
  if (!allowInsecureHTTP)
    return fail(std::string(kLoopbackNeedsFlag));
  return {};
}

}  // namespace

Result<Config> parseConfig(std::string_view bytes) {
  SORN_ASSIGN(json::Document doc, json::parse(bytes));
  std::string endpoint, keyHex;
  std::optional<bool> allowInsecureHTTP;
  SORN_TRY(json::readObject(
      doc.root(),
      {
          {"endpoint", [&](json::Element e) { return json::readString(e, endpoint); }},
          {"publicKeyHex", [&](json::Element e) { return json::readString(e, keyHex); }},
          {"allowInsecureHTTP",
           [&](json::Element e) { return json::readOptionalBool(e, allowInsecureHTTP); }},
      },
      json::UnknownKeys::Ignore));
  if (!allowInsecureHTTP)
    return fail(std::string(kFlagMissing));

  std::string_view trimmedEndpoint = trimSpace(endpoint);
  while (trimmedEndpoint.ends_with('/'))
    trimmedEndpoint.remove_suffix(1);
  const std::string_view trimmedKey = trimSpace(keyHex);

  SORN_TRY(checkEndpoint(trimmedEndpoint, *allowInsecureHTTP));
  std::optional<std::vector<uint8_t>> key = hexDecode(trimmedKey);
  if (!key || key->size() != crypto::PublicKey().size())
    return fail(std::string(kBadKey));

  return Config{std::string(trimmedEndpoint), std::string(trimmedKey), *allowInsecureHTTP};
}

const Result<Config>& OnceConfig::get() {
  std::call_once(once_, [this] {
    Result<std::string> bytes = read_();
    result_ = bytes ? parseConfig(*bytes) : Result<Config>(std::unexpected(bytes.error()));
  });
  return *result_;
}

Result<Config> Load() {
  static OnceConfig embedded([]() -> Result<std::string> {
    std::span<const unsigned char> bytes = launcher_build_json();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  return embedded.get();
}

Result<crypto::PublicKey> PublicKey() {
  SORN_ASSIGN(Config config, Load());
  std::optional<std::vector<uint8_t>> bytes = hexDecode(config.PublicKeyHex);
  crypto::PublicKey key;
  if (!bytes || bytes->size() != key.size())
    return fail(std::string(kKeyInvalid));
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace sorn::buildconfig
