#pragma once
// One running launcher per key. The first launch holds a lock and listens; a later launch of
// the same key hands its arguments and working folder to the first and ends.
//
// POSIX: "<key>.lock" (flock) and "<key>.sock" (Unix stream socket) in the user's runtime
// folder; only a peer of the same user is heard.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace sorn::shell {

struct Launch {
  std::vector<std::string> args;  // without the program path
  std::string workingDirectory;
  bool operator==(const Launch&) const = default;
};

// Held by the first launch for as long as it runs. Destroying it stops listening (waiting for
// a hand-over in progress) and releases the key.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// This process becomes the first launch of `key` (the lock, with `onLaterLaunch` called on
// the lock's own thread for each later launch), or hands `launch` to the first launch and
// gives nullptr. `folder` holds the lock and socket; it is created owner-only when missing.
Result<std::unique_ptr<InstanceLock>> claimInstance(const std::string& folder,
                                                    const std::string& key, const Launch& launch,
                                                    std::function<void(Launch)> onLaterLaunch);

// The user's runtime folder: $XDG_RUNTIME_DIR, else "/tmp/sorn-mmo-<uid>".
std::string userRuntimeFolder();

// The hand-over message, and its reading back (an error for anything else).
std::string encodeLaunch(const Launch& launch);
Result<Launch> decodeLaunch(std::string_view bytes);

}  // namespace sorn::shell
