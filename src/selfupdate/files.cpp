// Self-update paths and file operations.

#include "selfupdate/files.h"

#include <array>
#include <chrono>
#include <memory>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/files.h"

namespace sorn::selfupdate {

namespace {

constexpr std::string_view kSessionWord = "--self-update-session=";
constexpr std::string_view kSHA256Word = "--launcher-sha256=";

FileOpHook& hookSlot() {
  static FileOpHook hook;
  return hook;
}

std::string trimmedLower(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos)
    return {};
  s = s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
  return toLowerUnicode(s);
}

}  // namespace

void setFileOpHook(FileOpHook hook) {
  hookSlot() = std::move(hook);
}

Result<void> beforeFileOp(std::string_view op, const std::string& path) {
  if (const auto& hook = hookSlot())
    return hook(op, path);
  return {};
}

std::string Root(std::string_view root) {
  return platform::joinPath(platform::joinPath(root, ".launcher"), "self-update");
}

std::string JobPath(std::string_view root) {
  return platform::joinPath(Root(root), "job.json");
}

std::string FailedPath(std::string_view root) {
  return platform::joinPath(Root(root), "failed.json");
}

std::string CandidatePath(std::string_view root, std::string_view fileName) {
  return platform::joinPath(platform::joinPath(Root(root), "candidate"), fileName);
}

std::string ReadyPath(std::string_view root, std::string_view session) {
  return platform::joinPath(platform::joinPath(Root(root), "ready"),
                            std::string(session) + ".json");
}

std::string LauncherPath(std::string_view launcherRoot) {
  return platform::joinPath(launcherRoot, kLauncherFileName);
}

std::string UpdaterPath(std::string_view gameRoot) {
  return platform::joinPath(gameRoot, kUpdaterFileName);
}

std::string AppliedPath(std::string_view root) {
  return platform::joinPath(Root(root), "applied.json");
}

std::string PreviousPath(std::string_view root) {
  return platform::joinPath(platform::joinPath(Root(root), "previous"), kLauncherFileName);
}

std::string RetryPath(std::string_view root) {
  return platform::joinPath(Root(root), "retry.json");
}

std::string LockPath(std::string_view root) {
  return platform::joinPath(Root(root), "updater.lock");
}

Result<void> readJSONFile(const std::string& path,
                          const std::function<Result<void>(json::Element)>& decode) {
  SORN_ASSIGN(std::string bytes, platform::readFile(path));
  SORN_ASSIGN(json::Document doc, json::parse(bytes));
  return decode(doc.root());
}

Result<void> writeJSONFile(const std::string& path, const std::string& bytes) {
  SORN_TRY(platform::makeDirs(platform::dirName(path)));
  const std::string temp = path + ".new";
  if (platform::exists(temp) && beforeFileOp("remove", temp))
    (void)platform::removeFile(temp);
  SORN_TRY(beforeFileOp("write", temp));
  auto written = [&]() -> Result<void> {
    SORN_ASSIGN(platform::File file,
                platform::File::open(temp, platform::File::Mode::CreateTruncate));
    SORN_TRY(file.writeAll(crypto::bytesOf(bytes)));
    SORN_TRY(file.sync());
    return file.close();
  }();
  if (!written) {
    (void)platform::removeFile(temp);
    return written;
  }
  if (auto replaced = ReplaceAtomic(temp, path); !replaced) {
    (void)platform::removeFile(temp);
    return replaced;
  }
  return {};
}

Result<void> ReplaceAtomic(const std::string& source, const std::string& target) {
  SORN_TRY(beforeFileOp("replace", source));
  SORN_TRY(platform::renameReplace(source, target));
  // Both folders changed when the move crosses folders; the target's entry matters most.
  const std::string targetDir = platform::dirName(target);
  SORN_TRY(platform::syncDirectory(targetDir));
  const std::string sourceDir = platform::dirName(source);
  if (sourceDir != targetDir)
    SORN_TRY(platform::syncDirectory(sourceDir));
  return {};
}

Result<void> RemoveAppliedUpdate(std::string_view root) {
  Result<void> first;
  auto note = [&](Result<void> r) {
    if (!r && !r.error().is(Errc::NotFound) && first)
      first = std::move(r);
  };
  auto remove = [&](const std::string& path, bool tree) -> Result<void> {
    if (!platform::exists(path))
      return {};
    SORN_TRY(beforeFileOp("remove", path));
    return tree ? platform::removeTree(path) : platform::removeFile(path);
  };
  // The record first: what it names is then never missing while it is there, and whatever is
  // left without a record is simply stale.
  const std::string applied = AppliedPath(root);
  note(remove(applied, false));
  note(remove(applied + ".new", false));
  note(remove(platform::dirName(PreviousPath(root)), true));
  note(remove(platform::dirName(ReadyPath(root, "x")), true));
  // Only when empty: a later update may be downloading into it.
  const std::string candidates = platform::dirName(CandidatePath(root, "x"));
  if (auto entries = platform::listDir(candidates); entries && entries->empty())
    (void)remove(candidates, false);
  return first;
}

Result<FileDigest> HashFile(const std::string& path) {
  SORN_ASSIGN(platform::File file, platform::File::open(path, platform::File::Mode::Read));
  constexpr size_t kBufferSize = 1024 * 1024;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kBufferSize]);
  crypto::Sha256 hash;
  FileDigest digest;
  for (;;) {
    SORN_ASSIGN(size_t n, file.read(std::span<uint8_t>(buf.get(), kBufferSize)));
    if (n == 0)
      break;
    hash.update(std::span<const uint8_t>(buf.get(), n));
    digest.size += int64_t(n);
  }
  digest.sha256 = hash.finishHex();
  return digest;
}

Result<void> VerifyFile(const std::string& path, const File& file) {
  SORN_ASSIGN(FileDigest got, HashFile(path));
  if (got.size != file.Size || !equalFold(got.sha256, file.SHA256))
    return fail("file verification failed: " + platform::baseName(path));
  return {};
}

Result<std::string> NewSession() {
  std::array<uint8_t, 16> bytes;
  SORN_TRY(crypto::randomBytes(bytes));
  return hexEncode(bytes);
}

RuntimeContext ContextFromArgs(std::span<const std::string> args) {
  RuntimeContext ctx;
  for (const std::string& word : args) {
    if (word.starts_with(kSessionWord))
      ctx.Session = trimmedLower(std::string_view(word).substr(kSessionWord.size()));
    else if (word.starts_with(kSHA256Word))
      ctx.SHA256 = trimmedLower(std::string_view(word).substr(kSHA256Word.size()));
  }
  return ctx;
}

Result<void> ConfirmReady(std::string_view root, std::string_view session,
                          std::string_view sha256) {
  if (session.empty() && sha256.empty())
    return {};
  if (!ValidSession(session) || !ValidSHA256(sha256))
    return fail("self-update ready context is invalid");
  ReadyMarker marker{std::string(session), std::string(sha256), std::chrono::system_clock::now()};
  const std::string path = ReadyPath(root, session);
  auto written = WriteJSON(path, marker);
  // The write made the folder. The updater removes it once the update is over, which can be
  // as soon as it has read the marker, before this write's folder flush: the marker is done.
  if (!written && !platform::exists(platform::dirName(path)))
    return {};
  return written;
}

}  // namespace sorn::selfupdate
