#pragma once
// The pieces of the self-update flow that need no backend: the manifest request, one file's
// download, starting the updater, and the comparisons. The flow itself is a part of
// LauncherBackend (self_update.cpp).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend_config.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"
#include "selfupdate/records.h"

namespace sorn::backend {

// GET <endpoint>/self-update/manifest.json within 30 s; the first JSON value of at most
// 128 KiB, not yet validated.
Result<selfupdate::Manifest> fetchSelfUpdateManifest(const ContextPtr& ctx,
                                                     const std::string& endpoint);
// The manifest in a response body: its first JSON value; what follows is never looked at.
Result<selfupdate::Manifest> decodeSelfUpdateManifest(std::string_view body);

// GET <endpoint>/<path>?sha256=<sha256> within 600 s into "<destination>.part", then moved
// over `destination` when the body has exactly `size` bytes. `progress` gets the length of
// every written chunk. No ".part" is left behind on failure. The content is not hashed here.
Result<void> downloadSelfUpdateFile(const ContextPtr& ctx, const std::string& endpoint,
                                    const std::string& path, int64_t size,
                                    const std::string& sha256, const std::string& destination,
                                    const std::function<void(int64_t)>& progress);

// Starts "<updater> --apply --session=<session> --parent-pid=<pid>" in `workDir`, hidden and
// without a console window on Windows.
Result<platform::Process> startUpdaterProcess(const std::string& updaterPath,
                                              const std::string& workDir,
                                              const std::string& session, int64_t parentPID);

// The file on disk has the record's size and SHA-256.
// The ready marker of a launcher that the updater started, for the launcher folder
// `launcherRoot`: in the game folder, unless an old-layout job beside the launcher executable
// names this session and launcher SHA-256 (any letter case), which is then the one waiting
// for it. With both texts empty nothing is written.
Result<void> confirmLauncherReady(const std::string& launcherRoot, std::string_view session,
                                  std::string_view sha256);

// At the start of a windowed run, before any window: a new launcher that the updater put in
// place ("applied.json") and that has not confirmed is handed back to the updater, which
// starts it again under watch or puts the previous launcher back. True when the updater was
// started: this process then ends without a window. Nothing happens for the launcher the
// updater started for that session, or when another launcher than the new one is in place; a
// confirmed record whose updater was ended is cleaned up here when no updater is at work.
// `config` gives the key the record's manifest must verify under, and is asked only then.
Result<bool> resumeAppliedUpdate(const std::string& launcherRoot,
                                 const selfupdate::RuntimeContext& runtime,
                                 const ConfigSource& config);

bool selfUpdateFileMatches(const std::string& path, const selfupdate::File& file);
int64_t selfUpdateFilesSize(const std::vector<selfupdate::File>& files);

}  // namespace sorn::backend
