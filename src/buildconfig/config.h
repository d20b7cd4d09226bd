#pragma once
// The build configuration embedded in the executable ("launcher-build.json"): the release
// endpoint and the key every signed manifest must verify against. Nothing overrides it at
// run time.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace sorn::buildconfig {

struct Config {
  std::string Endpoint;      // trimmed, without trailing "/"; callers append "/manifest.json"
  std::string PublicKeyHex;  // trimmed; 64 hexadecimal characters, either letter case
  bool AllowInsecureHTTP = false;
};

// Checks the bytes of a launcher-build.json; the first failing rule decides the error.
Result<Config> parseConfig(std::string_view bytes);

// The embedded configuration, read and checked at the first call; every later call, from
// any thread, gives the same Config or the same error for the life of the process.
Result<Config> Load();

// Load()'s key decoded anew on every call; Load()'s error unchanged, otherwise "embedded
// launcher public key is invalid" when it does not decode to 32 bytes.
Result<crypto::PublicKey> PublicKey();

// The run-once reader behind Load(), over any source of bytes. Thread-safe; `read` is called
// at most once, on the first get().
class OnceConfig {
 public:
  explicit OnceConfig(std::function<Result<std::string>()> read) : read_(std::move(read)) {}
  const Result<Config>& get();

 private:
  std::function<Result<std::string>()> read_;
  std::once_flag once_;
  std::optional<Result<Config>> result_;
};

}  // namespace sorn::buildconfig
