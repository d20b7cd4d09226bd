// File-system services on POSIX: rename(2) replaces atomically, fsync is the flush.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace sorn::platform {

namespace {

// Maps only the file-type bits of a stat mode; sockets, FIFOs and devices all fall to
// FileKind::Other.
FileKind kindOf(mode_t mode) {
  if (S_ISREG(mode))
    return FileKind::File;
  if (S_ISDIR(mode))
    return FileKind::Directory;
  if (S_ISLNK(mode))
    return FileKind::Symlink;
  return FileKind::Other;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Closes a raw descriptor on every way out of a short helper.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  // The moved-from guard is left at -1, so its destructor closes nothing.
  FdGuard(FdGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FdGuard& operator=(FdGuard&& other) noexcept {
    // Swapping instead of closing hands this guard's old descriptor to `other`, which closes it
    // when it is destroyed.
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FdGuard() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership; after this the destructor closes nothing, and the caller must close the
  // returned descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A folder opened only to look up names in it, which needs no right to read its list.
#ifdef O_PATH
constexpr int kLookupFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
// Without O_PATH the folder must be readable to be opened, and statEach then falls back to a full
// path lookup for names in it.
constexpr int kLookupFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Retries only on EINTR; any other failure returns -1 with errno left for the caller to report.
int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// fsync is repeated while a signal interrupts it; the first other error becomes a "sync" error
// naming `path`.
Result<void> fsyncRetry(int fd, const std::string& path) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0)
    return fail(Error::fromErrno(errno, "sync", path));
  return {};
}

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.kind = kindOf(st.st_mode);
  info.size = int64_t(st.st_size);
  // Seconds and nanoseconds of the modification time are summed and then truncated to
  // system_clock's tick, so sub-tick precision is lost.
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

Error linkError(const std::string& path) {
  return Error("folder " + path + " is a link", Errc::Link);
}

// The names of a "/"-separated path below a root; "" and "." are skipped, ".." is refused.
Result<std::vector<std::string>> namesBelow(std::string_view relative) {
  // Example: "a//./b" gives ["a","b"], "" gives an empty list, and "a/../b" fails on the "..".
  std::vector<std::string> names;
  size_t start = 0;
  // The loop uses `<=` so that a trailing name is read after the last slash. `start` passes the
  // end once `end` reaches relative.size().
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos)
      end = relative.size();
    std::string_view name = relative.substr(start, end - start);
    if (name == "..")
      return fail(Error("path leaves its folder: " + std::string(relative)));
    if (!name.empty() && name != ".")
      names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

// The folder `name` inside the open folder `dir`, opened without following a link; `shown`
// is its path for errors.
Result<FdGuard> openFolderAt(int dir, const std::string& name, const std::string& shown) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a link show as a link here rather than as its target.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(Error::fromErrno(errno, "lstat", shown));
  if (S_ISLNK(st.st_mode))
    return fail(linkError(shown));
  if (!S_ISDIR(st.st_mode))
    return fail(Error::fromErrno(ENOTDIR, "open", shown));
  int fd;
  do {
    // O_NOFOLLOW covers the case where the entry became a link after the fstatat above.
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // Swapped for a link since the look above.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return fail(linkError(shown));
    return fail(Error::fromErrno(err, "open", shown));
  }
  return FdGuard(fd);
}

// Opens `root`, then each of `names` inside the one before, creating missing ones when asked.
// `shown` ends as the path of the last folder opened.
Result<FdGuard> openFoldersBelow(const std::string& root, std::span<const std::string> names,
                                 bool create, std::string& shown) {
  shown = root;
  // Only the root is opened following links; every name below it goes through openFolderAt, which
  // refuses links.
  FdGuard dir(openRetry(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return fail(Error::fromErrno(errno, "open", root));
  for (const std::string& name : names) {
    shown += "/" + name;
    // An existing entry, link or not, is left to openFolderAt to judge.
    if (create && ::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(Error::fromErrno(errno, "mkdir", shown));
    // The new descriptor replaces `dir` by a swapping move, so the previous folder's descriptor is
    // closed with the source guard. Only one folder stays open at a time.
    SORN_ASSIGN(dir, openFolderAt(dir.get(), name, shown));
  }
  return dir;
}

Result<void> removeTreeAt(const std::string& path) {
  struct stat st;
  // lstat keeps a link from being followed: a link, even to a folder, is unlinked as itself.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return {};
    return fail(Error::fromErrno(errno, "lstat", path));
  }
  if (S_ISDIR(st.st_mode)) {
    // Entries are collected first so the folder is not changed while it is being read.
    std::vector<std::string> names;
    {
      // O_NOFOLLOW: a folder swapped for a link meanwhile is not followed out of the tree.
      int fd = openRetry(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT)
          return {};
        return fail(Error::fromErrno(errno, "open", path));
      }
      // On success the DIR owns `fd` and closedir closes it. On failure the descriptor is still
      // ours and is closed by hand.
      DirHandle dir(::fdopendir(fd));
      if (!dir) {
        const int err = errno;
        ::close(fd);
        return fail(Error::fromErrno(err, "open", path));
      }
      while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
          names.emplace_back(name);
      }
    }
    // Children go first, so that the rmdir below finds the folder empty. ENOENT anywhere counts as
    // already removed.
    for (const std::string& name : names)
      SORN_TRY(removeTreeAt(path + "/" + name));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
      return fail(Error::fromErrno(errno, "remove", path));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(Error::fromErrno(errno, "remove", path));
  return {};
}

}  // namespace

Result<FileInfo> stat(const std::string& path, Follow follow) {
  struct stat st;
  // Follow::Links reports the target of a link, and the other choice reports the link itself.
  const bool links = follow == Follow::Links;
  if ((links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return fail(Error::fromErrno(errno, links ? "stat" : "lstat", path));
  return infoOf(st);
}

// Leaves infos[i] empty when relative[i] cannot be stat'ed, and otherwise fills it. `infos` must
// be at least as long as `relative`.
void statEach(const std::string& root, std::span<const std::string_view> relative,
              std::span<std::optional<FileInfo>> infos) {
  // Each folder opened once, only to look things up in it; -1 where it could not be.
  std::unordered_map<std::string_view, FdGuard> folders;
  std::string name;
  for (size_t i = 0; i < relative.size(); ++i) {
    const std::string_view path = relative[i];
    // Example: "a/b.txt" looks up "b.txt" in folder "a". "x" looks up "x" in `root`, keyed by the
    // empty view. The map's keys view `relative`, which outlives the map.
    const size_t slash = path.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    auto at = folders.find(folder);
    if (at == folders.end()) {
      const std::string where = folder.empty() ? root : nativeJoin(root, folder);
      // A failed open is stored as -1 too, so the open is not retried for later names in the same
      // folder.
      at = folders.emplace(folder, FdGuard(openRetry(where.c_str(), kLookupFlags))).first;
    }
    name.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
    struct stat st;
    // Flags 0 follow links, as stat does. A trailing slash leaves `name` empty, and the joined
    // full path is stat'ed instead.
    if (at->second.get() >= 0 && !name.empty()
            ? ::fstatat(at->second.get(), name.c_str(), &st, 0) == 0
            : ::stat(nativeJoin(root, path).c_str(), &st) == 0)
      infos[i] = infoOf(st);
    else
      infos[i].reset();
  }
}

Result<FileInfo> statBelow(const std::string& root, std::string_view relative) {
  // No names means `relative` names the root itself, which is stat'ed with the default Follow.
  SORN_ASSIGN(std::vector<std::string> names, namesBelow(relative));
  if (names.empty())
    return stat(root);
  std::string shown;
  // Every folder but the last name is walked without links. The last name itself is lstat'ed, so
  // it may be a link and reports as Symlink.
  SORN_ASSIGN(FdGuard dir,
              openFoldersBelow(root, std::span(names).first(names.size() - 1), false, shown));
  shown += "/" + names.back();
  struct stat st;
  if (::fstatat(dir.get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(Error::fromErrno(errno, "lstat", shown));
  return infoOf(st);
}

Result<void> makeDirsBelow(const std::string& root, std::string_view relative) {
  SORN_ASSIGN(std::vector<std::string> names, namesBelow(relative));
  std::string shown;
  // The descriptor of the deepest folder is only opened to check it, and it is closed right away.
  SORN_TRY(openFoldersBelow(root, names, true, shown));
  return {};
}

Result<void> removeEmptyFolder(const std::string& path) {
  // rmdir(2) never removes a link; the look afterwards only names the refusal.
  if (::rmdir(path.c_str()) == 0)
    return {};
  const int err = errno;
  struct stat st;
  // ENOTDIR alone cannot tell a link from a plain file, so lstat decides which error to report.
  if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail(linkError(path));
  return fail(Error::fromErrno(err, "remove", path));
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat makes a dangling link count as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

Result<void> renameReplace(const std::string& from, const std::string& to) {
  // rename(2) replaces an existing `to` in one step. Both paths are named in the error.
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(Error::fromErrno(errno, "rename", from + " " + to));
  return {};
}

Result<void> syncFile(const std::string& path) {
  FdGuard fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return fail(Error::fromErrno(errno, "open", path));
  // The descriptor is read-only; fsync works on any open descriptor.
  return fsyncRetry(fd.get(), path);
}

Result<void> makeExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return fail(Error::fromErrno(errno, "stat", path));
  // Execute for whoever may read it.
  const mode_t mode = st.st_mode | ((st.st_mode & 0444) >> 2);
  // chmod is skipped when no bit changes. 07777 drops the file-type bits from st_mode.
  if (mode != st.st_mode && ::chmod(path.c_str(), mode & 07777) != 0)
    return fail(Error::fromErrno(errno, "chmod", path));
  return {};
}

Result<void> syncDirectory(const std::string& dir) {
  FdGuard fd(openRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0)
    return fail(Error::fromErrno(errno, "open", dir));
  auto synced = fsyncRetry(fd.get(), dir);
  // Some file systems cannot sync a folder; their renames are as durable as they get.
  if (!synced && synced.error().sysErrno() == EINVAL)
    return {};
  return synced;
}

Result<void> markExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return fail(Error::fromErrno(errno, "stat", path));
  const mode_t readable = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
  // Unlike makeExecutable, chmod is called even when nothing changes.
  if (::chmod(path.c_str(), (st.st_mode & 07777) | (readable >> 2)) != 0)
    return fail(Error::fromErrno(errno, "chmod", path));
  return {};
}

Result<void> syncFileSystem(const std::string& path) {
  FdGuard fd(openRetry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return fail(Error::fromErrno(errno, "open", path));
  // syncfs flushes the whole file system that holds `path`, not just that one file.
  if (::syncfs(fd.get()) != 0)
    return fail(Error::fromErrno(errno, "syncfs", path));
  return {};
}

// One path gets a single file fsync, and several get one syncfs on the file system of the first
// path. The size-1 check comes before the empty check.
Result<void> syncFiles(std::span<const std::string> paths) {
  if (paths.size() == 1)
    return syncFile(paths.front());
  if (paths.empty())
    return {};
  return syncFileSystem(paths.front());
}

Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0)
    return {};
  const int unlinkErr = errno;
  // rmdir is tried only after unlink fails, so a single call removes either a file or an empty
  // folder.
  if (::rmdir(path.c_str()) == 0)
    return {};
  const int rmdirErr = errno;
  // unlink(2) of a folder reports EISDIR on Linux but EPERM elsewhere; rmdir(2) of a file
  // reliably reports ENOTDIR, so that tells which of the two errors is the real one.
  return fail(Error::fromErrno(rmdirErr != ENOTDIR ? rmdirErr : unlinkErr, "remove", path));
}

Result<void> removeTree(const std::string& path) {
  // An empty path removes nothing and succeeds.
  if (path.empty())
    return {};
  return removeTreeAt(path);
}

Result<void> makeDirs(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as present.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return {};
    return fail(Error::fromErrno(ENOTDIR, "mkdir", path));
  }
  std::string parent = dirName(path);
  // Recursion stops at ".", at "/" or when dirName returns the path unchanged, so creation runs
  // from the top down.
  if (parent != path && parent != "." && parent != "/")
    SORN_TRY(makeDirs(parent));
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Another task may have created it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return {};
    return fail(Error::fromErrno(err, "mkdir", path));
  }
  return {};
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  std::string base = dir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to "/tmp".
    base = tmp && *tmp ? tmp : "/tmp";
  }
  std::string pattern = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so `pattern` becomes the path that was created.
  if (::mkdtemp(pattern.data()) == nullptr)
    return fail(Error::fromErrno(errno, "mkdirtemp", base + "/" + std::string(prefix) + "*"));
  return pattern;
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle)
    return fail(Error::fromErrno(errno, "open", dir));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    dirent* entry = ::readdir(handle.get());
    if (!entry) {
      if (errno != 0)
        return fail(Error::fromErrno(errno, "readdirent", dir));
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  return names;
}

Result<std::string> readFile(const std::string& path) {
  SORN_ASSIGN(File file, File::open(path, File::Mode::Read));
  std::string out;
  struct stat st;
  // The size only reserves memory; the loop reads until read returns 0, so a file that grows or
  // shrinks still reads whole.
  if (::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(size_t(st.st_size));
  uint8_t buf[64 * 1024];
  for (;;) {
    SORN_ASSIGN(size_t n, file.read(buf));
    if (n == 0)
      break;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  // close is checked so that a failure reported at close is not lost.
  SORN_TRY(file.close());
  return out;
}

Result<File> File::open(const std::string& path, Mode mode) {
  int flags = O_CLOEXEC;
  // The process umask still removes bits from these permissions when a file is created.
  mode_t permissions = 0666;
  switch (mode) {
    case Mode::Read:
      flags |= O_RDONLY;
      break;
    case Mode::CreateTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case Mode::Append:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
    case Mode::CreateNew:
      // With O_EXCL, an existing name fails the open even when it is a link, so nothing is written
      // through a link.
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case Mode::CreateNewPrivate:
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      permissions = 0600;
      break;
  }
  int fd = openRetry(path.c_str(), flags, permissions);
  if (fd < 0)
    return fail(Error::fromErrno(errno, "open", path));
  return File(fd, path);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  // A self-move would otherwise close the descriptor it then takes. The old descriptor's close
  // error is dropped.
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  (void)close();
}

Result<size_t> File::read(std::span<uint8_t> buf) {
  for (;;) {
    // Returns 0 at end of file. A short count can happen, and callers loop.
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0)
      return size_t(n);
    if (errno != EINTR)
      return fail(Error::fromErrno(errno, "read", path_));
  }
}

Result<void> File::writeAll(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(Error::fromErrno(errno, "write", path_));
    }
    // write may take fewer bytes than asked; the rest is written on the next turn.
    data = data.subspan(size_t(n));
  }
  return {};
}

Result<void> File::sync() {
  return fsyncRetry(fd_, path_);
}

// Only starts writing the range to disk without waiting, and the result is ignored, so it gives no
// durability; sync does that.
void File::startWriteBack(int64_t offset, int64_t length) {
  (void)::sync_file_range(fd_, offset, length, SYNC_FILE_RANGE_WRITE);
}

Result<void> File::close() {
  if (fd_ < 0)
    return {};
  // Linux releases the descriptor even when close(2) reports EINTR, so it is never retried.
  int r = ::close(std::exchange(fd_, -1));
  if (r != 0 && errno != EINTR)
    return fail(Error::fromErrno(errno, "close", path_));
  return {};
}

Result<uint64_t> availableBytes(const std::string& path) {
  struct statvfs vfs;
  int r;
  do {
    r = ::statvfs(path.c_str(), &vfs);
  } while (r != 0 && errno == EINTR);
  if (r != 0)
    return fail(Error::fromErrno(errno, "statvfs", path));
  // f_bavail counts the blocks free to unprivileged users, in f_frsize units; for example, 1000
  // blocks of 4096 bytes gives 4096000.
  return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

}  // namespace sorn::platform
