#pragma once
// One running launcher per key. The first launch holds a lock and listens; a later launch of
// the same key hands its arguments and working folder to the first and ends.
//
// POSIX: "<key>.lock" (flock) and "<key>.sock" (Unix stream socket) in a folder of the user's
// own; only a peer of the same user is heard. The key belongs to the launcher folder, not to the
// user: two users of one launcher folder each have their own first launch, and the game
// folder's engine lock keeps their work in it apart.
// Windows: the named mutex "Local\<key>" and the message-mode pipe "\\.\pipe\<key>", which only
// this user may open; no folder is used.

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

// The folders that may hold the lock and socket, best first: $XDG_RUNTIME_DIR when set, then
// "sorn-mmo" in the user's cache folder ($XDG_CACHE_HOME, else "$HOME/.cache"). Nothing in a
// folder others share, such as /tmp, where another user could create the name first. None on
// Windows.
std::vector<std::string> userRuntimeFolders();

// claimInstance in the first of userRuntimeFolders() where it works; each folder that does not
// (another user's, one others can write, one that cannot be made) is passed to `refused` with
// its error. When none works the error says so, and the caller runs without the hand-over.
// Windows: claimInstance with no folder, its error as it is.
Result<std::unique_ptr<InstanceLock>> claimUserInstance(
    const std::string& key, const Launch& launch, const std::function<void(Launch)>& onLaterLaunch,
    const std::function<void(const Error&)>& refused);

// The hand-over message, and its reading back (an error for anything else).
std::string encodeLaunch(const Launch& launch);
Result<Launch> decodeLaunch(std::string_view bytes);

}  // namespace sorn::shell
