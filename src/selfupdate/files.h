#pragma once
// Where the self-update files live, and the file operations the launcher and the updater
// share: safe JSON writes, atomic replacement, hashing and verification, sessions, and the
// ready marker. No networking and no state of its own.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "selfupdate/records.h"

namespace sorn::selfupdate {

// For a root folder (the game folder, or the launcher folder for the old layout):
std::string Root(std::string_view root);  // <root>/.launcher/self-update
std::string JobPath(std::string_view root);
std::string FailedPath(std::string_view root);
std::string CandidatePath(std::string_view root, std::string_view fileName);
std::string ReadyPath(std::string_view root, std::string_view session);
// <launcher folder>/Sorn-MMO.exe and <game folder>/LauncherUpdater.exe.
std::string LauncherPath(std::string_view launcherRoot);
std::string UpdaterPath(std::string_view gameRoot);
// The updater's own files in the self-update folder: the record of a launcher it put in place
// ("applied.json"), the launcher it keeps for a roll-back ("previous/Sorn-MMO.exe"), the
// record of an update to be tried again later ("retry.json", a FailedUpdate), and the lock
// file whose holder alone may change any of the self-update files after the job was written
// ("updater.lock").
std::string AppliedPath(std::string_view root);
std::string PreviousPath(std::string_view root);
std::string RetryPath(std::string_view root);
std::string LockPath(std::string_view root);

// Reads the whole file and decodes it as one JSON value into `record`.
template <class Record>
Result<void> ReadJSON(const std::string& path, Record& record);
// Writes the record indented to "<path>.new" (a left-over one deleted first), flushes it and
// moves it over `path` with ReplaceAtomic. The target is the old file or the whole new one.
template <class Record>
Result<void> WriteJSON(const std::string& path, const Record& record);

// Moves `source` over `target` in one step and makes the move durable.
Result<void> ReplaceAtomic(const std::string& source, const std::string& target);

struct FileDigest {
  int64_t size = 0;
  std::string sha256;  // lower-case hex
};
Result<FileDigest> HashFile(const std::string& path);
// Size and SHA-256 (any letter case) as the record says, else
// "file verification failed: <base name>". Read errors come back unchanged.
Result<void> VerifyFile(const std::string& path, const File& file);

// 16 random bytes as 32 lower-case hex digits.
Result<std::string> NewSession();
// "--self-update-session=" and "--launcher-sha256=" among the words (after the program path).
RuntimeContext ContextFromArgs(std::span<const std::string> args);
// Writes the ready marker of `session` under `root`; nothing when both texts are empty.
Result<void> ConfirmReady(std::string_view root, std::string_view session, std::string_view sha256);

// Removes what an update left once it is over (the new launcher confirmed, or the previous one
// back): "applied.json" first, then the folders "previous" and "ready" with what they hold,
// and "candidate" when it is empty. Only for the holder of the lock file, for whom no marker
// is awaited. The first error is given; the rest is still removed. A kill at any point leaves
// a state that the same call finishes.
Result<void> RemoveAppliedUpdate(std::string_view root);

// Tests end the process right before a file change to prove every step can be interrupted,
// or make a change fail (a busy file). The hook is called before each change made here and by
// the updater; its error is that change's error, the change not being made. None is set in the
// product. Set it before any other thread uses this module.
using FileOpHook = std::function<Result<void>(std::string_view op, const std::string& path)>;
void setFileOpHook(FileOpHook hook);
Result<void> beforeFileOp(std::string_view op, const std::string& path);

// Untyped forms behind the templates.
Result<void> readJSONFile(const std::string& path,
                          const std::function<Result<void>(json::Element)>& decode);
Result<void> writeJSONFile(const std::string& path, const std::string& bytes);

template <class Record>
Result<void> ReadJSON(const std::string& path, Record& record) {
  return readJSONFile(path, [&](json::Element e) { return decodeJSON(e, record); });
}

template <class Record>
Result<void> WriteJSON(const std::string& path, const Record& record) {
  json::Writer w(json::Writer::Style::Indented);
  encodeJSON(w, record);
  return writeJSONFile(path, w.str());
}

}  // namespace sorn::selfupdate
