#pragma once
// The older layout kept the client beside the launcher executable. These move a verified client
// of that layout into the game folder; the backend's reuseExistingGameFiles decides when, and
// its cleanupOldLauncherLayout removes what the old layout leaves behind.

#include <string>
#include <string_view>

#include "base/error.h"
#include "release/manifest.h"

namespace sorn::backend {

// Moves each file and then each default target of `manifest` from `oldRoot` to `newRoot`
// (created first when `createNewRoot`), stopping at the first failure; what moved stays moved.
// Safe to repeat: files already moved are absent at the source, and a destination that
// already holds a file is kept.
Result<void> moveExistingGameFiles(const std::string& oldRoot, const std::string& newRoot,
                                   bool createNewRoot, const release::launcherManifest& manifest);

// One file by rename into the existing `newRoot`, then its emptied parent folders below
// `oldRoot` (never `oldRoot`). No link below either root is followed, created through or
// removed: a folder on the way that is a link (a junction on Windows) refuses the move.
Result<void> moveExistingGameFile(const std::string& oldRoot, const std::string& newRoot,
                                  std::string_view relPath);

}  // namespace sorn::backend
