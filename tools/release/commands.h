#pragma once
// The commands of sorn-release, callable in-process. Each gives the text to print on success
// or the error to report; run() is the whole command line.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace sorn::releasetool {

// The private key file: a small JSON object, owner-only (0600), never overwritten.
//   {"algorithm": "ed25519", "privateKeyHex": "<64 hex: RFC 8032 private key>",
//    "publicKeyHex": "<64 hex>", "keyID": "<16 hex>"}
struct KeyFile {
  crypto::PrivateKey secret;
  crypto::PublicKey publicKey;
};
Result<void> writeKeyFile(const std::string& path, const KeyFile& key);
Result<KeyFile> readKeyFile(const std::string& path);

// keygen --out FILE
Result<std::string> keygen(const std::string& out);

// The zstd level publish uses unless told otherwise: the strongest that still compresses a
// mixed client at about 20 MB/s or more on one core of the build machine (bench/run publish
// measures it; higher levels gain little until the slow strategies from 18 on).
inline constexpr int kDefaultLevel = 10;
inline constexpr int kMaxLevel = 22;

struct PublishProgress {
  size_t filesDone = 0;
  size_t files = 0;
  int64_t bytesDone = 0;  // of the client's files, compressed so far
  int64_t bytes = 0;
};

struct PublishOptions {
  std::string client;  // the client folder; files under defaults/ become default files
  std::string keyFile;
  std::string version;
  std::string channel;
  std::string out;  // the release folder: manifest.json and files/payloads/
  int level = kDefaultLevel;
  unsigned jobs = 0;  // compressing threads; 0: one per core
  // Called now and then from the publishing thread while files are compressed, and once at the
  // end.
  std::function<void(const PublishProgress&)> progress;
};
Result<std::string> publish(const PublishOptions& options);

// publish-launcher --launcher FILE --updater FILE --version V --key FILE --out RELEASE
struct PublishLauncherOptions {
  std::string launcher;
  std::string updater;
  std::string version;  // YYYYMMDD-hhmmss
  std::string keyFile;
  std::string out;  // the release folder; written under RELEASE/self-update
};
Result<std::string> publishLauncher(const PublishLauncherOptions& options);
// The self-update release of RELEASE checked as the launcher checks it, files included.
Result<std::string> verifySelfUpdate(const std::string& release, const crypto::PublicKey& key);

// verify --release RELEASE --public-key-hex KEY
Result<std::string> verify(const std::string& release, const std::string& publicKeyHex);

std::string helpText();

// The command line without the program name. 0 success, 1 a failed command, 2 bad usage.
// Progress is shown on `err` only when it is a terminal.
enum class ErrIsTerminal { No, Yes };
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        ErrIsTerminal terminal = ErrIsTerminal::No);

}  // namespace sorn::releasetool
