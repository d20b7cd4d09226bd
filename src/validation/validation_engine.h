#pragma once
// The engine steps that the validation runs check. The product always runs the real ones (the
// defaults); a test swaps one for a deliberately faulty step to show that a run catches it.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_config.h"
#include "backend/launcher_backend.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "engine/metadata.h"
#include "engine/plan.h"
#include "game/connect_endpoint.h"
#include "release/manifest.h"

namespace sorn::validation {

struct ValidationEngine {
  // The backend the windowed run makes (NewApp's).
  using NewBackend = std::function<std::shared_ptr<backend::LauncherBackend>(
      const std::string& launcherRoot, const std::string& session, const std::string& sha256,
      bool devUI)>;
  NewBackend newBackend = [](const std::string& launcherRoot, const std::string& session,
                             const std::string& sha256, bool devUI) {
    return backend::NewLauncherBackendForLauncher(launcherRoot, session, sha256, devUI);
  };

  using InstallFiles = std::function<Result<void>(
      backend::LauncherBackend& backend, const ContextPtr& ctx, const std::string& root,
      const backend::BackendConfig& config, backend::launcherUpdateMode mode,
      const release::launcherManifest& manifest)>;
  using ReadTrustedInstall = std::function<engine::launcherInstall(
      std::string_view root, std::string_view endpoint, const crypto::PublicKey& key)>;
  using BuildPlan = std::function<Result<engine::launcherUpdatePlan>(
      const ContextPtr& ctx, std::string_view root, const release::launcherManifest* installed,
      const std::vector<std::string>& managed, engine::ForceHashing force,
      const release::launcherManifest& target)>;

  InstallFiles installFiles = [](backend::LauncherBackend& backend, const ContextPtr& ctx,
                                 const std::string& root, const backend::BackendConfig& config,
                                 backend::launcherUpdateMode mode,
                                 const release::launcherManifest& manifest) {
    return backend.installFiles(ctx, root, config, mode, manifest);
  };
  ReadTrustedInstall readTrustedInstall = [](std::string_view root, std::string_view endpoint,
                                             const crypto::PublicKey& key) {
    return engine::readTrustedLauncherInstall(root, endpoint, key);
  };
  BuildPlan buildPlan = [](const ContextPtr& ctx, std::string_view root,
                           const release::launcherManifest* installed,
                           const std::vector<std::string>& managed, engine::ForceHashing force,
                           const release::launcherManifest& target) {
    return engine::buildLauncherUpdatePlan(ctx, root, installed, managed, force, target);
  };

  using ParseConnectTarget =
      std::function<Result<game::launcherConnectTarget>(std::string_view body)>;
  using FetchConnectEndpoint = std::function<Result<game::launcherConnectEndpoint>(
      const ContextPtr& ctx, std::string_view releaseEndpoint)>;

  ParseConnectTarget parseConnectTarget = [](std::string_view body) {
    return game::parseLauncherConnectTarget(body);
  };
  FetchConnectEndpoint fetchConnectEndpoint = [](const ContextPtr& ctx,
                                                 std::string_view releaseEndpoint) {
    return game::fetchLauncherConnectEndpoint(ctx, releaseEndpoint);
  };
};

}  // namespace sorn::validation
