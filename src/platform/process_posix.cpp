// Processes on POSIX: posix_spawn for starting, waitpid for waiting, /proc as the snapshot.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"

extern char** environ;

namespace sorn::platform {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// Frees posix_spawn's attribute objects on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actionsReady = false;
  bool attrReady = false;
  ~SpawnSetup() {
    if (actionsReady)
      posix_spawn_file_actions_destroy(&actions);
    if (attrReady)
      posix_spawnattr_destroy(&attr);
  }
};

ExitStatus exitStatusOf(int status) {
  if (WIFSIGNALED(status))
    return ExitStatus{.code = uint32_t(128 + WTERMSIG(status)), .signal = WTERMSIG(status)};
  return ExitStatus{.code = uint32_t(WEXITSTATUS(status))};
}

Result<std::string> readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0)
      return fail(Error::fromErrno(errno, "readlink", path));
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The kernel appends " (deleted)" to the link of an image whose file was removed or replaced;
// the process still runs from the original path.
std::string withoutDeletedMark(std::string target) {
  if (target.size() > kDeletedSuffix.size() && target.ends_with(kDeletedSuffix) && !exists(target))
    target.resize(target.size() - kDeletedSuffix.size());
  return target;
}

// A short /proc text; empty when it cannot be read (the process may be gone).
std::string readProcText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

bool isPid(std::string_view name) {
  if (name.empty())
    return false;
  for (char c : name)
    if (c < '0' || c > '9')
      return false;
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Linux keeps only the first 15 bytes of an executable's name as the process name.
constexpr size_t kCommLength = 15;

}  // namespace

Result<Process> spawn(const SpawnOptions& options) {
  SpawnSetup setup;
  if (int err = posix_spawn_file_actions_init(&setup.actions))
    return fail(Error::fromErrno(err, "fork/exec", options.program));
  setup.actionsReady = true;
  if (int err = posix_spawnattr_init(&setup.attr))
    return fail(Error::fromErrno(err, "fork/exec", options.program));
  setup.attrReady = true;

  for (int fd = 0; fd <= 2; ++fd) {
    int flags = fd == 0 ? O_RDONLY : O_WRONLY;
    if (int err = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", flags, 0))
      return fail(Error::fromErrno(err, "fork/exec", options.program));
  }
  if (!options.workDir.empty()) {
    if (int err = posix_spawn_file_actions_addchdir_np(&setup.actions, options.workDir.c_str()))
      return fail(Error::fromErrno(err, "fork/exec", options.program));
  }
  // The child starts with no blocked signals and SIGPIPE at its default, whatever the
  // launcher's threads (libcurl ignores SIGPIPE) have set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // A relative program path names a file from this process's folder, not from the child's
  // working folder, which the child enters before it starts the program.
  std::string program = options.program;
  if (!options.workDir.empty() && !program.empty() && program.front() != '/') {
    SORN_ASSIGN(program, absolutePath(program));
  }

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const std::string& arg : options.args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // glibc's posix_spawn reports a failed chdir or exec in the child as its result.
  pid_t pid = -1;
  if (int err =
          posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ))
    return fail(Error::fromErrno(err, "fork/exec", options.program));
  return Process(pid);
}

Result<int> Process::wait() {
  SORN_ASSIGN(const ExitStatus status, waitStatus());
  return int(status.code);
}

Result<ExitStatus> Process::waitStatus() {
  if (pid_ <= 0)
    return fail(Error::fromErrno(ECHILD, "wait"));
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_)
      return exitStatusOf(status);
    if (r < 0 && errno != EINTR)
      return fail(Error::fromErrno(errno, "wait"));
  }
}

Result<std::optional<int>> Process::tryWait() {
  if (pid_ <= 0)
    return fail(Error::fromErrno(ECHILD, "wait"));
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0)
      return std::optional<int>();
    if (r == pid_)
      return std::optional<int>(int(exitStatusOf(status).code));
    if (r < 0 && errno != EINTR)
      return fail(Error::fromErrno(errno, "wait"));
  }
}

Result<void> Process::kill() {
  if (pid_ <= 0)
    return fail(Error::fromErrno(ESRCH, "kill"));
  if (::kill(pid_, SIGKILL) != 0)
    return fail(Error::fromErrno(errno, "kill"));
  return {};
}

bool processAlive(uint32_t pid) {
  // A negative identifier would name a process group.
  if (pid == 0 || pid > uint32_t(INT32_MAX))
    return false;
  auto exists = [pid] { return ::kill(pid_t(pid), 0) == 0 || errno == EPERM; };
  if (!exists())
    return false;
  const std::string statLine = readProcText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = statLine.rfind(')');
  if (close == std::string::npos || close + 2 >= statLine.size())
    return exists();  // gone meanwhile, or no /proc: the signal test decides
  const char state = statLine[close + 2];
  return state != 'Z' && state != 'X';
}

std::string signalDescription(int signal) {
  // sigdescr_np, unlike strsignal, is never translated.
  const char* description = ::sigdescr_np(signal);
  if (!description || !*description)
    return "signal " + std::to_string(signal);
  std::string text = description;
  if (text[0] >= 'A' && text[0] <= 'Z')
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

uint32_t currentProcessId() {
  return uint32_t(::getpid());
}

Result<std::string> executablePath() {
  // Linux: /proc/self/exe is the kernel's resolved image path (links followed). The name the
  // process was started under (AT_EXECFN, as given to execve) keeps links as they were, so it
  // is preferred whenever it still names that same image; a relative one is taken against the
  // current folder, which is right as long as the process has not changed folder since.
  // Otherwise, or for a script's interpreter, the resolved path is the answer.
  struct stat self;
  const bool haveSelf = ::stat("/proc/self/exe", &self) == 0;
  if (const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
      execfn && *execfn && haveSelf) {
    if (auto started = absolutePath(execfn)) {
      struct stat st;
      if (::stat(started->c_str(), &st) == 0 && st.st_dev == self.st_dev &&
          st.st_ino == self.st_ino)
        return *started;
    }
  }
  SORN_ASSIGN(std::string image, readLink("/proc/self/exe"));
  return cleanPath(withoutDeletedMark(std::move(image)));
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

Result<std::string> processImagePath(uint32_t pid) {
  SORN_ASSIGN(std::string image, readLink("/proc/" + std::to_string(pid) + "/exe"));
  return withoutDeletedMark(std::move(image));
}

bool samePath(const std::string& a, const std::string& b) {
  Result<std::string> fullA = absolutePath(a);
  Result<std::string> fullB = absolutePath(b);
  return fullA && fullB && *fullA == *fullB;
}

bool processRunningInDirectory(const std::string& directory,
                               const std::vector<std::string>& names) {
  std::unordered_set<std::string> wanted;
  // Process names as Linux truncates them, for processes whose image cannot be read.
  std::unordered_set<std::string> wantedComm;
  for (const std::string& name : names) {
    wanted.insert(toLowerUnicode(name));
    wantedComm.insert(toLowerUnicode(name.substr(0, kCommLength)));
  }
  if (wanted.empty())
    return false;

  // /proc/<pid>/exe has every link resolved, while `directory` may reach the same folder
  // through one (a game folder moved to another drive and linked back), so the folder is also
  // compared by identity.
  struct stat wantedFolder;
  const bool haveFolder = ::stat(directory.c_str(), &wantedFolder) == 0;
  auto isWantedFolder = [&](const std::string& folder) {
    struct stat st;
    return haveFolder && ::stat(folder.c_str(), &st) == 0 && st.st_dev == wantedFolder.st_dev &&
           st.st_ino == wantedFolder.st_ino;
  };

  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc)
    return false;
  while (dirent* entry = ::readdir(proc.get())) {
    std::string_view pidText = entry->d_name;
    if (!isPid(pidText))
      continue;
    const std::string procDir = "/proc/" + std::string(pidText);
    const auto pid = uint32_t(std::strtoul(entry->d_name, nullptr, 10));
    Result<std::string> image = processImagePath(pid);
    if (image) {
      const std::string name = baseName(*image);
      if (!wanted.contains(toLowerUnicode(name)))
        continue;
      if (samePath(joinPath(directory, name), *image) || isWantedFolder(dirName(*image)))
        return true;
      continue;
    }
    // The image cannot be read: another user's process, one that is ending or has ended, or a
    // kernel thread. A process that has already ended (a zombie waiting to be reaped) runs
    // nothing and holds no file, so it is passed over; for the others the name comes from the
    // process name and the first argument, and a match counts as running, since it cannot be
    // shown to run from elsewhere.
    const std::string statLine = readProcText(procDir + "/stat");
    const size_t open = statLine.find('('), close = statLine.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
      continue;  // gone before it could be read: its name is unknown
    const char state = close + 2 < statLine.size() ? statLine[close + 2] : '?';
    if (state == 'Z' || state == 'X')
      continue;
    const std::string comm = statLine.substr(open + 1, close - open - 1);
    if (!comm.empty() && wantedComm.contains(toLowerUnicode(comm)))
      return true;
    std::string cmdline = readProcText(procDir + "/cmdline");
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (!argv0.empty() && wanted.contains(toLowerUnicode(baseName(argv0))))
      return true;
  }
  return false;
}

}  // namespace sorn::platform
