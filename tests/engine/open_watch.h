#pragma once
// Linux's inotify, for tests that show a file was not read.

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace sorn::engine::testing {

// Counts opens and reads of the files in watched paths (a file, or every file in a folder),
// as the kernel reports them: evidence that code did not read a file, without a seam.
class OpenWatch {
 public:
  OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() {
    if (fd_ >= 0)
      close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool watch(const std::string& path) {
    return fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS) >= 0;
  }
  // Events since the last call.
  int events() {
    int count = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0)
        return count;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->mask & (IN_OPEN | IN_ACCESS))
          ++count;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

 private:
  int fd_;
};

}  // namespace sorn::engine::testing
