#include "engine/fileops.h"

#include <array>
#include <utility>

#include "base/crypto.h"
#include "base/read_all.h"
#include "platform/files.h"

namespace sorn::engine {
namespace {

FileOpHook& hookSlot() {
  static FileOpHook hook;
  return hook;
}

FileOpObserver& observerSlot() {
  static FileOpObserver observer;
  return observer;
}

Result<void> before(FileOp op, const std::string& path) {
  if (const auto& hook = hookSlot())
    return hook(op, path);
  return {};
}

// Passes `result` through, telling the observer when it is a success.
Result<void> after(Result<void> result, FileOp op, const std::string& path,
                   const std::string& target = {}, std::string_view bytes = {}) {
  if (result) {
    if (const auto& observer = observerSlot())
      observer(FileOpDone{op, path, target, bytes});
  }
  return result;
}

}  // namespace

ScopedFileOpHook::ScopedFileOpHook(FileOpHook hook)
    : previous_(std::exchange(hookSlot(), std::move(hook))) {}

ScopedFileOpHook::~ScopedFileOpHook() {
  hookSlot() = std::move(previous_);
}

ScopedFileOpObserver::ScopedFileOpObserver(FileOpObserver observer)
    : previous_(std::exchange(observerSlot(), std::move(observer))) {}

ScopedFileOpObserver::~ScopedFileOpObserver() {
  observerSlot() = std::move(previous_);
}

namespace fileops {

namespace {

// The file's first `limit` bytes and whether there were more, in one buffer sized from the
// file's length, with `padding` bytes of capacity past the end.
Result<ReadAll> readUpTo(const std::string& path, size_t limit, size_t padding) {
  SORN_TRY(before(FileOp::Read, path));
  SORN_ASSIGN(platform::File file, platform::File::open(path, platform::File::Mode::Read));
  const auto info = platform::stat(path);
  const int64_t size = info && info->kind == platform::FileKind::File ? info->size : -1;
  SORN_ASSIGN(ReadAll all, readAll([&](std::span<uint8_t> buf) { return file.read(buf); }, limit,
                                   size, padding));
  SORN_TRY(file.close());
  return all;
}

}  // namespace

Result<std::string> readWhole(const std::string& path, size_t padding) {
  SORN_ASSIGN(ReadAll all, readUpTo(path, SIZE_MAX, padding));
  return std::move(all.bytes);
}

Result<std::string> readWholeAtMost(const std::string& path, size_t maxBytes) {
  SORN_ASSIGN(ReadAll all, readUpTo(path, maxBytes, 0));
  if (all.exceeded)
    return fail(
        Error(path + " is larger than " + std::to_string(maxBytes) + " bytes", Errc::TooLarge));
  return std::move(all.bytes);
}

Result<release::FileHash> hash(const std::string& path) {
  SORN_TRY(before(FileOp::Read, path));
  return release::hashFile(path);
}

Result<void> writeWhole(const std::string& path, std::string_view bytes,
                        platform::File::Mode mode) {
  SORN_TRY(before(FileOp::WriteFile, path));
  auto file = platform::File::open(path, mode);
  if (!file)
    return fail(std::move(file).error());
  auto written = file->writeAll(crypto::bytesOf(bytes));
  if (written)
    written = file->sync();
  if (written)
    written = file->close();
  if (!written) {
    (void)file->close();
    // What was created is still an operation a recorder must see.
    (void)after(platform::removeFile(path), FileOp::Remove, path);
    return written;
  }
  return after(std::move(written), FileOp::WriteFile, path, {}, bytes);
}

Result<void> copy(const std::string& from, const std::string& to) {
  SORN_TRY(before(FileOp::CopyFile, from));
  SORN_ASSIGN(auto source, platform::File::open(from, platform::File::Mode::Read));
  SORN_TRY(platform::makeDirs(platform::dirName(to)));
  SORN_ASSIGN(auto destination, platform::File::open(to, platform::File::Mode::CreateTruncate));
  std::array<uint8_t, 64 * 1024> buf;
  Result<void> copied;
  for (;;) {
    auto n = source.read(buf);
    if (!n) {
      copied = fail(std::move(n).error());
      break;
    }
    if (*n == 0)
      break;
    copied = destination.writeAll(std::span<const uint8_t>(buf.data(), *n));
    if (!copied)
      break;
  }
  auto closed = destination.close();
  if (!copied)
    return copied;
  return after(std::move(closed), FileOp::CopyFile, from, to);
}

Result<void> rename(const std::string& from, const std::string& to) {
  SORN_TRY(before(FileOp::Rename, from));
  return after(platform::renameReplace(from, to), FileOp::Rename, from, to);
}

Result<void> remove(const std::string& path) {
  SORN_TRY(before(FileOp::Remove, path));
  return after(platform::removeFile(path), FileOp::Remove, path);
}

Result<void> removeTree(const std::string& path) {
  auto info = platform::stat(path, platform::Follow::NoLinks);
  if (!info) {
    if (info.error().is(Errc::NotFound))
      return {};
    return fail(std::move(info).error());
  }
  if (info->kind == platform::FileKind::Directory) {
    SORN_ASSIGN(auto names, platform::listDir(path));
    for (const auto& name : names)
      SORN_TRY(removeTree(platform::joinPath(path, name)));
  }
  auto removed = remove(path);
  if (!removed && removed.error().is(Errc::NotFound))
    return {};
  return removed;
}

Result<void> makeDirs(const std::string& path) {
  SORN_TRY(before(FileOp::MakeDirs, path));
  return after(platform::makeDirs(path), FileOp::MakeDirs, path);
}

Result<void> makeDirsBelow(const std::string& root, std::string_view relative) {
  const std::string path = platform::nativeJoin(root, relative);
  SORN_TRY(before(FileOp::MakeDirs, path));
  return after(platform::makeDirsBelow(root, relative), FileOp::MakeDirs, path);
}

Result<void> removeEmptyFolder(const std::string& path) {
  SORN_TRY(before(FileOp::Remove, path));
  return after(platform::removeEmptyFolder(path), FileOp::Remove, path);
}

Result<void> syncDirectory(const std::string& dir) {
  SORN_TRY(before(FileOp::SyncDirectory, dir));
  return after(platform::syncDirectory(dir), FileOp::SyncDirectory, dir);
}

Result<void> syncFileSystem(const std::string& path) {
  SORN_TRY(before(FileOp::SyncFileSystem, path));
  return after(platform::syncFileSystem(path), FileOp::SyncFileSystem, path);
}

}  // namespace fileops
}  // namespace sorn::engine
