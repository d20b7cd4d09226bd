#pragma once
// The request for the signed game release manifest.

#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "release/manifest.h"

namespace sorn::release {

// GET <endpoint>/manifest.json, decoded, validated and verified under `key`.
Result<launcherManifest> fetchLauncherManifest(const ContextPtr& ctx, const std::string& endpoint,
                                               const crypto::PublicKey& key);

}  // namespace sorn::release
