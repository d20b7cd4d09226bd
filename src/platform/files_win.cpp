// File-system services on Win32: MoveFileExW replaces atomically and write-through,
// FlushFileBuffers is the flush. Every path goes through win32::longPath, so wide characters
// and paths beyond MAX_PATH work. Files are opened with every share mode, so that, as on POSIX,
// an open file can still be renamed or removed by another task.

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/win32.h"

namespace sorn::platform {

namespace {

using win32::Handle;
using win32::longPath;
using win32::systemError;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::chrono::system_clock::time_point timeOf(FILETIME ft) {
  // FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is 11644473600 s later.
  const int64_t ticks = (int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const int64_t sinceUnix = ticks - 116444736000000000LL;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(sinceUnix * 100)));
}

// A name surrogate (symbolic link, junction, mount point) stands for another path; other
// reparse points (cloud files, deduplicated files) are the files themselves.
bool isLink(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(reparseTag);
}

// Opens a long path for reading its attributes only; with Follow::NoLinks a link is the link
// itself. `path` names it in errors.
Result<Handle> openForAttributes(const std::wstring& wide, const std::string& path, Follow follow,
                                 std::string_view op) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (follow == Follow::NoLinks)
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         flags, nullptr));
  if (!h)
    return fail(systemError(op, path));
  return h;
}

Result<void> deleteFile(const std::wstring& wide, const std::string& path) {
  if (::DeleteFileW(wide.c_str()))
    return {};
  DWORD err = ::GetLastError();
  // POSIX removes a file whatever its permission bits; Windows refuses a read-only one.
  if (err == ERROR_ACCESS_DENIED) {
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        ::SetFileAttributesW(wide.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY))) {
      if (::DeleteFileW(wide.c_str()))
        return {};
      err = ::GetLastError();
    }
  }
  return fail(systemError("remove", path, err));
}

Result<void> removeTreeAt(const std::string& path) {
  SORN_ASSIGN(std::wstring wide, longPath(path));
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return {};
    return fail(systemError("lstat", path, err));
  }
  const bool directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  // A junction or a link to a folder is removed as itself; what it points to is never entered.
  if (directory && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    SORN_ASSIGN(std::vector<std::string> names, listDir(path));
    for (const std::string& name : names)
      SORN_TRY(removeTreeAt(path + "\\" + name));
  }
  if (directory) {
    if (!::RemoveDirectoryW(wide.c_str())) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
        return fail(systemError("remove", path, err));
    }
    return {};
  }
  auto removed = deleteFile(wide, path);
  if (!removed && removed.error().is(Errc::NotFound))
    return {};
  return removed;
}

Error linkError(const std::string& path) {
  return Error("folder " + path + " is a link", Errc::Link);
}

// The names below a root that Win32 will use for `relative` ("\\" separates too, and a last
// name loses its trailing periods and blanks), after the same refusal of ".." as on POSIX.
Result<std::vector<std::string>> namesBelow(std::string_view relative) {
  for (size_t start = 0; start <= relative.size();) {
    const size_t end = std::min(relative.find_first_of("/\\", start), relative.size());
    if (relative.substr(start, end - start) == "..")
      return fail(Error("path leaves its folder: " + std::string(relative)));
    start = end + 1;
  }
  std::vector<std::string> names;
  const std::string windows = windowsRelativePath(relative);
  for (size_t start = 0; start < windows.size();) {
    const size_t end = std::min(windows.find('/', start), windows.size());
    names.push_back(windows.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The entry `wide` itself (a long path taken as it is), opened for `access` with `share` and
// checked to be a plain folder: any reparse point is Errc::Link. `op` and `shown` name it in
// errors.
Result<Handle> openPlainFolder(const std::wstring& wide, DWORD access, DWORD share,
                               std::string_view op, const std::string& shown) {
  Handle h(::CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h)
    return fail(systemError(op, shown));
  BY_HANDLE_FILE_INFORMATION data;
  if (!::GetFileInformationByHandle(h.get(), &data))
    return fail(systemError(op, shown));
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return fail(linkError(shown));
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(systemError(op, shown, ERROR_DIRECTORY));
  return h;
}

// A folder below a root, held open without FILE_SHARE_DELETE so that nobody renames it or puts
// a link in its place while it is held.
Result<Handle> holdFolder(const std::wstring& wide, const std::string& shown) {
  return openPlainFolder(wide, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, "open",
                         shown);
}

// The folders from `root` down through `names`, each held while the walk goes on (the root
// itself may be reached through links); missing ones are created when asked. `wide` and
// `shown` end as the last folder's long path and its path for errors.
enum class Create { No, Missing };
Result<std::vector<Handle>> holdFoldersBelow(const std::string& root,
                                             std::span<const std::string> names, Create create,
                                             std::wstring& wide, std::string& shown) {
  SORN_ASSIGN(wide, longPath(root));
  shown = root;
  std::vector<Handle> held;
  Handle top(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!top)
    return fail(systemError("open", root));
  held.push_back(std::move(top));
  for (const std::string& name : names) {
    SORN_ASSIGN(std::wstring wideName, win32::widen(name));
    wide += L'\\' + wideName;
    shown += "\\" + name;
    // An existing entry, link or not, is left to holdFolder to judge.
    if (create == Create::Missing && !::CreateDirectoryW(wide.c_str(), nullptr) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS)
      return fail(systemError("mkdir", shown));
    SORN_ASSIGN(Handle folder, holdFolder(wide, shown));
    held.push_back(std::move(folder));
  }
  return held;
}

// What stat() gives for the long path `wide`; `path` names it in errors.
Result<FileInfo> statWide(const std::wstring& wide, const std::string& path, Follow follow) {
  const std::string_view op = follow == Follow::Links ? "stat" : "lstat";
  SORN_ASSIGN(Handle h, openForAttributes(wide, path, follow, op));
  BY_HANDLE_FILE_INFORMATION data;
  if (!::GetFileInformationByHandle(h.get(), &data))
    return fail(systemError(op, path));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return fail(systemError(op, path));
  FileInfo info;
  if (isLink(data.dwFileAttributes, tag.ReparseTag))
    info.kind = FileKind::Symlink;
  else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    info.kind = FileKind::Directory;
  else if (::GetFileType(h.get()) == FILE_TYPE_DISK)
    info.kind = FileKind::File;
  info.size = info.kind == FileKind::Directory
                  ? 0
                  : int64_t((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  info.modified = timeOf(data.ftLastWriteTime);
  return info;
}

}  // namespace

Result<FileInfo> stat(const std::string& path, Follow follow) {
  SORN_ASSIGN(std::wstring wide, longPath(path));
  return statWide(wide, path, follow);
}

bool exists(const std::string& path) {
  auto wide = longPath(path);
  return wide && ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<void> renameReplace(const std::string& from, const std::string& to) {
  SORN_ASSIGN(std::wstring wideFrom, longPath(from));
  SORN_ASSIGN(std::wstring wideTo, longPath(to));
  // Write-through: the move is on the disk when the call returns.
  if (!::MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(systemError("rename", from + " " + to));
  return {};
}

Result<void> syncFile(const std::string& path) {
  SORN_ASSIGN(std::wstring wide, longPath(path));
  // FlushFileBuffers needs write access.
  Handle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h)
    return fail(systemError("open", path));
  if (!::FlushFileBuffers(h.get()))
    return fail(systemError("sync", path));
  return {};
}

Result<void> makeExecutable(const std::string& path) {
  return markExecutable(path);
}

Result<void> syncDirectory(const std::string&) {
  // Moves are write-through and created files are flushed before they are renamed.
  return {};
}

Result<void> markExecutable(const std::string& path) {
  // Any file can be started; only its presence is checked, as the POSIX twin does.
  SORN_ASSIGN(std::wstring wide, longPath(path));
  if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES)
    return fail(systemError("stat", path));
  return {};
}

Result<void> syncFileSystem(const std::string& path) {
  // No volume flush without administrator rights; see the header.
  SORN_ASSIGN(std::wstring wide, longPath(path));
  if (::GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES)
    return fail(systemError("open", path));
  return {};
}

Result<void> syncFiles(std::span<const std::string> paths) {
  for (const std::string& path : paths)
    SORN_TRY(syncFile(path));
  return {};
}

Result<void> removeFile(const std::string& path) {
  SORN_ASSIGN(std::wstring wide, longPath(path));
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (!::RemoveDirectoryW(wide.c_str()))
      return fail(systemError("remove", path));
    return {};
  }
  return deleteFile(wide, path);
}

Result<void> removeTree(const std::string& path) {
  if (path.empty())
    return {};
  return removeTreeAt(path);
}

Result<void> makeDirs(const std::string& path) {
  SORN_ASSIGN(std::wstring wide, longPath(path));
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
      return {};
    return fail(systemError("mkdir", path, ERROR_DIRECTORY));
  }
  const std::string parent = dirName(path);
  if (parent != path && parent != "." && !parent.empty())
    SORN_TRY(makeDirs(parent));
  if (!::CreateDirectoryW(wide.c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Another task may have created it meanwhile.
    const DWORD now = ::GetFileAttributesW(wide.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY))
      return {};
    return fail(systemError("mkdir", path, err));
  }
  return {};
}

void statEach(const std::string& root, std::span<const std::string_view> relative,
              std::span<std::optional<FileInfo>> infos) {
  // A query opens a handle to the file itself here, so a folder opened first saves nothing.
  for (size_t i = 0; i < relative.size(); ++i) {
    auto info = stat(nativeJoin(root, relative[i]), Follow::Links);
    infos[i] = info ? std::optional(*info) : std::nullopt;
  }
}

Result<FileInfo> statBelow(const std::string& root, std::string_view relative) {
  SORN_ASSIGN(std::vector<std::string> names, namesBelow(relative));
  if (names.empty())
    return stat(root);
  std::wstring wide;
  std::string shown;
  SORN_ASSIGN(
      const std::vector<Handle> held,
      holdFoldersBelow(root, std::span(names).first(names.size() - 1), Create::No, wide, shown));
  SORN_ASSIGN(const std::wstring last, win32::widen(names.back()));
  // Its folder is held, so the long path taken as it is names the entry the walk checked.
  return statWide(wide + L'\\' + last, shown + "\\" + names.back(), Follow::NoLinks);
}

Result<void> makeDirsBelow(const std::string& root, std::string_view relative) {
  SORN_ASSIGN(std::vector<std::string> names, namesBelow(relative));
  std::wstring wide;
  std::string shown;
  SORN_TRY(holdFoldersBelow(root, names, Create::Missing, wide, shown));
  return {};
}

Result<void> removeEmptyFolder(const std::string& path) {
  SORN_ASSIGN(std::wstring wide, longPath(path));
  // Checked and removed through one handle of the entry itself, so a link put in its place
  // meanwhile is never the one removed; RemoveDirectoryW would remove a link as it is.
  SORN_ASSIGN(const Handle h,
              openPlainFolder(wide, DELETE | FILE_READ_ATTRIBUTES, kShareAll, "remove", path));
  // A folder with entries refuses this with ERROR_DIR_NOT_EMPTY; an empty one goes with the
  // handle.
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!::SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition, sizeof disposition))
    return fail(systemError("remove", path));
  return {};
}

Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  std::string base = dir;
  if (base.empty()) {
    wchar_t temp[MAX_PATH + 2];
    const DWORD n = ::GetTempPathW(MAX_PATH + 2, temp);
    if (n == 0 || n > MAX_PATH + 1)
      return fail(systemError("GetTempPath"));
    base = cleanPath(win32::narrow(std::wstring_view(temp, n)));
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t suffix[6];
    SORN_TRY(crypto::randomBytes(suffix));
    const std::string path = joinPath(base, std::string(prefix) + hexEncode(suffix));
    SORN_ASSIGN(std::wstring wide, longPath(path));
    if (::CreateDirectoryW(wide.c_str(), nullptr))
      return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS)
      return fail(systemError("mkdirtemp", joinPath(base, std::string(prefix) + "*")));
  }
  return fail(
      systemError("mkdirtemp", joinPath(base, std::string(prefix) + "*"), ERROR_ALREADY_EXISTS));
}

Result<std::vector<std::string>> listDir(const std::string& dir) {
  SORN_ASSIGN(std::wstring wide, longPath(dir));
  if (!wide.ends_with(L'\\'))
    wide += L'\\';
  wide += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(wide.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // An empty folder has no entry at all when it is a drive's root.
    if (err == ERROR_FILE_NOT_FOUND)
      return std::vector<std::string>();
    return fail(systemError("open", dir, err));
  }
  std::vector<std::string> names;
  do {
    std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..")
      names.push_back(win32::narrow(name));
  } while (::FindNextFileW(find, &data));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES)
    return fail(systemError("readdirent", dir, err));
  return names;
}

Result<std::string> readFile(const std::string& path) {
  SORN_ASSIGN(File file, File::open(path, File::Mode::Read));
  std::string out;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(reinterpret_cast<HANDLE>(::_get_osfhandle(file.fd())), &size) &&
      size.QuadPart > 0)
    out.reserve(size_t(size.QuadPart));
  uint8_t buf[64 * 1024];
  for (;;) {
    SORN_ASSIGN(size_t n, file.read(buf));
    if (n == 0)
      break;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  SORN_TRY(file.close());
  return out;
}

Result<File> File::open(const std::string& path, Mode mode) {
  SORN_ASSIGN(std::wstring wide, longPath(path));
  const bool read = mode == Mode::Read;
  win32::OwnerOnlySecurity ownerOnly;
  if (mode == Mode::CreateNewPrivate)
    SORN_TRY(ownerOnly.make());
  DWORD access = GENERIC_WRITE, disposition = CREATE_ALWAYS, flags = FILE_ATTRIBUTE_NORMAL;
  switch (mode) {
    case Mode::Read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case Mode::CreateTruncate:
      break;
    case Mode::Append:
      // Append-only access: every write goes to the end of the file.
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
    case Mode::CreateNew:
    case Mode::CreateNewPrivate:
      // CREATE_NEW fails on any name, so a new file never goes through a link that has it.
      disposition = CREATE_NEW;
      flags |= FILE_FLAG_OPEN_REPARSE_POINT;
      break;
  }
  Handle h(::CreateFileW(wide.c_str(), access, kShareAll,
                         mode == Mode::CreateNewPrivate ? ownerOnly.attributes() : nullptr,
                         disposition, flags, nullptr));
  if (!h)
    return fail(systemError("open", path));
  // The handle lives on as a C runtime descriptor, so the class keeps one shape everywhere.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()),
                                   _O_BINARY | (read ? _O_RDONLY : _O_WRONLY));
  if (fd < 0)
    return fail(Error::fromErrno(errno, "open", path));
  h.release();
  return File(fd, path);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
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

namespace {
HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}
}  // namespace

Result<size_t> File::read(std::span<uint8_t> buf) {
  DWORD n = 0;
  const DWORD want = DWORD(std::min<size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(handleOf(fd_), buf.data(), want, &n, nullptr)) {
    if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF)
      return size_t(0);
    return fail(systemError("read", path_));
  }
  return size_t(n);
}

Result<void> File::writeAll(std::span<const uint8_t> data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD want = DWORD(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(handleOf(fd_), data.data(), want, &n, nullptr))
      return fail(systemError("write", path_));
    data = data.subspan(n);
  }
  return {};
}

Result<void> File::sync() {
  if (!::FlushFileBuffers(handleOf(fd_)))
    return fail(systemError("sync", path_));
  return {};
}

void File::startWriteBack(int64_t, int64_t) {}

Result<void> File::close() {
  if (fd_ < 0)
    return {};
  if (::_close(std::exchange(fd_, -1)) != 0)
    return fail(Error::fromErrno(errno, "close", path_));
  return {};
}

Result<uint64_t> availableBytes(const std::string& path) {
  SORN_ASSIGN(std::wstring wide, longPath(path));
  if (!wide.ends_with(L'\\'))
    wide += L'\\';
  // The bytes available to this user (quotas honoured); totals are not asked for.
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr))
    return fail(systemError("GetDiskFreeSpaceEx", path));
  return uint64_t(available.QuadPart);
}

}  // namespace sorn::platform
