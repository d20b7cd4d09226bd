#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "shell/single_instance.h"

namespace sorn::shell {
namespace {

using namespace std::chrono_literals;

// How long a later launch keeps trying while the first one is still starting (it holds the
// lock but does not listen yet) or its answer is on the way.
constexpr auto kHandOverPatience = 5s;
constexpr auto kRetryPause = 25ms;
// One exchange's time limit on either side: a silent peer never holds anyone up for long.
constexpr int kExchangeTimeoutMs = 2000;
constexpr size_t kMaxMessage = 1 << 20;
constexpr std::string_view kAck = "ok";

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Result<void> ensurePrivateFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Error::fromErrno(errno, "mkdir", folder));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(Error::fromErrno(errno, "stat", folder));
  // Anyone who could write here could stand in for the first launch.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return std::unexpected(Error("runtime folder " + folder + " is not private to this user"));
  return {};
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return std::unexpected(Error("single-instance socket path is too long: " + path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool waitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n > 0)
      return true;
    if (n < 0 && errno != EINTR)
      return false;
  }
}

bool sendAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!waitReady(fd, POLLOUT, deadline))
      return false;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n <= 0)
      return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Everything up to the peer's end of writing; nullopt on time-out, error or excess.
std::optional<std::string> receiveAll(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!waitReady(fd, POLLIN, deadline))
      return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      return out;
    out.append(buf, size_t(n));
    if (out.size() > kMaxMessage)
      return std::nullopt;
  }
}

// The later launch's side: true once the first launch has acknowledged `launch`.
bool handOver(const sockaddr_un& addr, const Launch& launch) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s)
    return false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeTimeoutMs);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !waitReady(s.get(), POLLOUT, deadline))
      return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
      return false;
  }
  if (!sendAll(s.get(), encodeLaunch(launch), deadline) || ::shutdown(s.get(), SHUT_WR) != 0)
    return false;
  auto answer = receiveAll(s.get(), deadline);
  return answer && *answer == kAck;
}

class PosixInstanceLock final : public InstanceLock {
 public:
  PosixInstanceLock(Fd lock, Fd listener, std::string socketPath,
                    std::function<void(Launch)> onLaterLaunch)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        socketPath_(std::move(socketPath)),
        onLaterLaunch_(std::move(onLaterLaunch)) {}

  Result<void> start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
      return std::unexpected(Error::fromErrno(errno, "pipe"));
    wakeRead_ = Fd(p[0]);
    wakeWrite_ = Fd(p[1]);
    try {
      thread_ = std::thread([this] { listen(); });
    } catch (const std::system_error& e) {
      return std::unexpected(Error(std::string("single-instance listener: ") + e.what()));
    }
    return {};
  }

  ~PosixInstanceLock() override {
    if (thread_.joinable()) {
      (void)!::write(wakeWrite_.get(), "x", 1);
      thread_.join();
    }
    // Only the holder of the lock may remove the socket.
    ::unlink(socketPath_.c_str());
  }

 private:
  void listen() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        return;
      }
      if (fds[1].revents)
        return;
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (peer)
        serve(peer.get());
    }
  }

  void serve(int peer) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid())
      return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kExchangeTimeoutMs);
    auto message = receiveAll(peer, deadline);
    if (!message)
      return;
    auto launch = decodeLaunch(*message);
    if (!launch)
      return;
    // Answer first: the later launch ends at once, whatever the callback does.
    sendAll(peer, kAck, deadline);
    if (onLaterLaunch_)
      onLaterLaunch_(std::move(*launch));
  }

  Fd lock_;
  Fd listener_;
  std::string socketPath_;
  std::function<void(Launch)> onLaterLaunch_;
  Fd wakeRead_, wakeWrite_;
  std::thread thread_;
};

Result<Fd> listenOn(const sockaddr_un& addr) {
  ::unlink(addr.sun_path);  // left by a first launch that did not end cleanly
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s)
    return std::unexpected(Error::fromErrno(errno, "socket"));
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return std::unexpected(Error::fromErrno(errno, "bind", addr.sun_path));
  if (::listen(s.get(), 8) != 0)
    return std::unexpected(Error::fromErrno(errno, "listen", addr.sun_path));
  return s;
}

}  // namespace

namespace {

std::string absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? value : "";
}

// $XDG_CACHE_HOME, else ".cache" in the home folder; "" when there is no home.
std::string userCacheFolder() {
  if (std::string cache = absoluteFromEnvironment("XDG_CACHE_HOME"); !cache.empty())
    return cache;
  std::string home = absoluteFromEnvironment("HOME");
  if (home.empty()) {
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  return home.empty() ? "" : platform::joinPath(home, ".cache");
}

}  // namespace

std::vector<std::string> userRuntimeFolders() {
  std::vector<std::string> folders;
  if (std::string runtime = absoluteFromEnvironment("XDG_RUNTIME_DIR"); !runtime.empty())
    folders.push_back(runtime);
  if (std::string cache = userCacheFolder(); !cache.empty())
    folders.push_back(platform::joinPath(cache, "sorn-mmo"));
  return folders;
}

Result<std::unique_ptr<InstanceLock>> claimUserInstance(
    const std::string& key, const Launch& launch, const std::function<void(Launch)>& onLaterLaunch,
    const std::function<void(const Error&)>& refused) {
  const std::string cache = userCacheFolder();
  for (const std::string& folder : userRuntimeFolders()) {
    // The cache folder may not exist yet; it is the user's own, like the home that holds it.
    if (!cache.empty() && platform::dirName(folder) == cache)
      ::mkdir(cache.c_str(), 0700);
    auto claimed = claimInstance(folder, key, launch, onLaterLaunch);
    if (claimed)
      return claimed;
    if (refused)
      refused(claimed.error());
  }
  return std::unexpected(Error("no runtime folder of this user's own could be used"));
}

Result<std::unique_ptr<InstanceLock>> claimInstance(const std::string& folder,
                                                    const std::string& key, const Launch& launch,
                                                    std::function<void(Launch)> onLaterLaunch) {
  SORN_TRY(ensurePrivateFolder(folder));
  const std::string lockPath = platform::joinPath(folder, key + ".lock");
  SORN_ASSIGN(const sockaddr_un addr, socketAddress(platform::joinPath(folder, key + ".sock")));

  const auto deadline = std::chrono::steady_clock::now() + kHandOverPatience;
  for (;;) {
    Fd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock)
      return std::unexpected(Error::fromErrno(errno, "open", lockPath));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      SORN_ASSIGN(Fd listener, listenOn(addr));
      auto held = std::make_unique<PosixInstanceLock>(std::move(lock), std::move(listener),
                                                      addr.sun_path, std::move(onLaterLaunch));
      SORN_TRY(held->start());
      return held;
    }
    if (errno != EWOULDBLOCK)
      return std::unexpected(Error::fromErrno(errno, "flock", lockPath));
    lock.reset();
    if (handOver(addr, launch))
      return nullptr;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(Error("the running launcher did not answer"));
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace sorn::shell
