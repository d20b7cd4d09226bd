#include "launcherinstance/instance.h"

#include <span>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace sorn::launcherinstance {

Result<std::string> ClientRoot() {
  SORN_ASSIGN(std::string executable, platform::executablePath());
  return platform::absolutePath(platform::dirName(executable));
}

std::string GameRoot(std::string_view launcherRoot) {
  return platform::joinPath(launcherRoot, kGameFolderName);
}

std::string InstanceID(std::string_view folder) {
  std::string path = platform::cleanPath(folder);
  if (Result<std::string> absolute = platform::absolutePath(path))
    path = std::move(*absolute);
  const crypto::Digest digest = crypto::sha256(crypto::bytesOf(toLowerUnicode(path)));
  return std::string(kInstancePrefix) + hexEncode(std::span(digest).first(16));
}

}  // namespace sorn::launcherinstance
