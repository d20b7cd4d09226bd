// The launcher window's start, memory and idle CPU under Xvfb, next to a minimal WebKitGTK
// window showing a static page, measured in the same run:
//
//   window_bench <launcher> <static-window> <runs>
//
// The second program may be another launcher (a file named Sorn-MMO.exe) for an A/B of two
// builds; it then runs from a fresh folder of its own as the first does.
//
// start: from spawning the program to the first time its window mostly shows neither the
//   background colour #1B2636 nor black (a window mapped but not drawn yet reads back black),
//   that is, its page has painted; seen by polling the X server every 2 ms. Runs alternate
//   between the two programs, each launcher run from a fresh launcher folder. Besides, the
//   time to its window being shown (mapped), whatever it shows.
// memory: once painted and left alone for 5 s, the PSS of the program and every process it
//   started (WebKit's web and network processes).
// idle CPU: the CPU time of all those processes' threads, twice: over the 10 s after that
//   (WebKit still measures and tidies up after a load then) and, settled, over 30 s from 30 s
//   after the paint, which is what a window left open for hours costs.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros (None, Status, Bool) must not meet the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

pid_t spawnProgram(const std::vector<std::string>& argv, int passFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (passFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, passFd, 3);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `pid` and every process below it.
std::vector<pid_t> family(pid_t pid) {
  std::vector<pid_t> out = {pid};
  for (size_t i = 0; i < out.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos)
        continue;
      const std::string stat = readText("/proc/" + name + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos)
        continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == out[i])
        out.push_back(pid_t(std::stol(name)));
    }
  }
  return out;
}

long pssKiB(pid_t pid) {
  std::istringstream in(readText("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0)
      return std::stol(line.substr(4));
  return 0;
}

// CPU time of every thread of `pids`, in nanoseconds, by thread.
std::map<std::string, long long> threadCpuNs(const std::vector<pid_t>& pids) {
  std::map<std::string, long long> out;
  for (pid_t pid : pids) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::istringstream in(readText(task.path() / "schedstat"));
      long long ns = 0;
      if (in >> ns)
        out[task.path().string()] = ns;
    }
  }
  return out;
}

// The CPU share of `pids` over `span`, from the threads alive at both ends: a thread that
// ended in between takes its time with it, which must not count against the others.
double cpuPercentOver(const std::vector<pid_t>& pids, std::chrono::seconds span) {
  const auto before = threadCpuNs(pids);
  std::this_thread::sleep_for(span);
  long long used = 0;
  for (const auto& [thread, ns] : threadCpuNs(pids))
    if (auto it = before.find(thread); it != before.end())
      used += ns - it->second;
  return double(used) / std::chrono::duration<double, std::nano>(span).count() * 100;
}

std::string comm(pid_t pid) {
  std::string name = readText("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n')
    name.pop_back();
  return name;
}

class X {
 public:
  explicit X(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~X() { close(); }
  // Before the server goes: Xlib ends the process when its server vanishes under it.
  void close() {
    if (dpy_)
      XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }
  bool ok() const { return dpy_ != nullptr; }

  enum class Look { Absent, Shown, Painted };

  // How far the top-level window of `pid` is: not shown yet, shown, or showing its page.
  Look look(pid_t pid) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count))
      return Look::Absent;
    Look found = Look::Absent;
    for (unsigned int i = 0; i < count && found == Look::Absent; ++i) {
      XWindowAttributes a{};
      if (windowOf(children[i], pid) && XGetWindowAttributes(dpy_, children[i], &a) &&
          a.map_state == IsViewable && a.width >= 100)
        found = paintedMostly(children[i], a) ? Look::Painted : Look::Shown;
    }
    if (children)
      XFree(children);
    return found;
  }

 private:
  bool windowOf(::Window w, pid_t pid) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool match = false;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
        data) {
      match = n == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid;
      XFree(data);
    }
    return match;
  }

  // Nine rows across the window, as the page's picture covers it rather than one band of it.
  // Black is the window before anything drew into it, not a page.
  bool paintedMostly(::Window w, const XWindowAttributes& a) {
    long other = 0, all = 0;
    for (int i = 1; i <= 9; ++i) {
      XImage* row =
          XGetImage(dpy_, w, 0, a.height * i / 10, unsigned(a.width), 1, AllPlanes, ZPixmap);
      if (!row)
        return false;
      for (int x = 0; x < a.width; ++x)
        if (const unsigned long pixel = XGetPixel(row, x, 0) & 0xffffff;
            pixel != 0x1b2636 && pixel != 0)
          ++other;
      all += a.width;
      XDestroyImage(row);
    }
    return other * 2 > all;
  }

  Display* dpy_;
};

int ignoreXErrors(Display*, XErrorEvent*) {
  return 0;
}

// A launcher runs from a copy in `folder`, which becomes its launcher folder; any other program
// runs where it is.
std::string freshCopy(const fs::path& program, const fs::path& folder) {
  if (program.filename() != "Sorn-MMO.exe")
    return program;
  fs::create_directories(folder);
  fs::copy_file(program, folder / program.filename());
  return folder / program.filename();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Idle {
  long pssKiB = 0;
  double cpuPercentAfterLoad = 0;
  double cpuPercentSettled = 0;
  std::string processes;
};

struct Start {
  double shownMs = -1;    // the window shown
  double paintedMs = -1;  // its page painted; negative when it never did
};

// Starts `argv`, gives the times to its window and to its first paint and, when asked, its
// idle memory and CPU.
Start startAndMeasure(X& x, const std::vector<std::string>& argv, Idle* idle) {
  const auto start = Clock::now();
  const pid_t pid = spawnProgram(argv);
  Start times;
  if (pid <= 0)
    return times;
  while (Clock::now() - start < 120s) {
    const X::Look look = x.look(pid);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (look != X::Look::Absent && times.shownMs < 0)
      times.shownMs = ms;
    if (look == X::Look::Painted) {
      times.paintedMs = ms;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (times.paintedMs >= 0 && idle) {
    std::this_thread::sleep_for(5s);
    const std::vector<pid_t> all = family(pid);
    idle->cpuPercentAfterLoad = cpuPercentOver(all, 10s);
    for (pid_t p : all) {
      const long pss = pssKiB(p);
      idle->pssKiB += pss;
      idle->processes += " " + comm(p) + "=" + std::to_string(pss / 1024) + "MiB";
    }
    std::this_thread::sleep_for(15s);
    idle->cpuPercentSettled = cpuPercentOver(all, 30s);
  }
  stop(pid);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: window_bench <launcher> <static-window> <runs>\n");
    return 2;
  }
  const std::string launcher = fs::absolute(argv[1]);
  const std::string staticWindow = fs::absolute(argv[2]);
  const int runs = std::max(1, std::atoi(argv[3]));
  XSetErrorHandler(ignoreXErrors);

  int fds[2];
  if (::pipe(fds) != 0)
    return 1;
  const pid_t xvfb = spawnProgram({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0",
                                   "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                                  fds[1]);
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  ::close(fds[0]);
  const std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  X x(display);
  if (number.empty() || !x.ok()) {
    std::fprintf(stderr, "window_bench: Xvfb did not start\n");
    return 1;
  }

  const fs::path work = fs::temp_directory_path() / ("window-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  std::vector<double> ours, theirs, oursShown, theirsShown;
  Idle launcherIdle, staticIdle;
  for (int i = 0; i < runs; ++i) {
    // A fresh launcher folder and runtime folder: no single-instance lock, no state.
    const fs::path folder = work / ("run" + std::to_string(i));
    // The runtime folder is short: a Unix socket path has at most 107 bytes.
    char runtime[] = "/tmp/sorn-rt.XXXXXX";
    if (!::mkdtemp(runtime))
      return 1;
    ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    const bool last = i == runs - 1;
    const Start a =
        startAndMeasure(x, {freshCopy(launcher, folder / "a")}, last ? &launcherIdle : nullptr);
    const Start b =
        startAndMeasure(x, {freshCopy(staticWindow, folder / "b")}, last ? &staticIdle : nullptr);
    fs::remove_all(runtime);
    if (a.paintedMs < 0 || b.paintedMs < 0) {
      std::fprintf(stderr, "window_bench: run %d did not paint (%.0f, %.0f)\n", i, a.paintedMs,
                   b.paintedMs);
      return 1;
    }
    ours.push_back(a.paintedMs);
    theirs.push_back(b.paintedMs);
    oursShown.push_back(a.shownMs);
    theirsShown.push_back(b.shownMs);
  }
  fs::remove_all(work);
  x.close();
  stop(xvfb);

  const double m1 = median(ours), m2 = median(theirs);
  std::printf("start_to_paint_ms launcher %.0f static %.0f ratio %.3f (median of %d runs each)\n",
              m1, m2, m1 / m2, runs);
  const double s1 = median(oursShown), s2 = median(theirsShown);
  std::printf("start_to_window_ms launcher %.0f static %.0f ratio %.3f (shown, before its page)\n",
              s1, s2, s1 / s2);
  std::printf("idle_pss_mib launcher %.1f static %.1f\n", launcherIdle.pssKiB / 1024.0,
              staticIdle.pssKiB / 1024.0);
  std::printf("idle_cpu_percent launcher %.3f static %.3f (5 to 15 s after the paint)\n",
              launcherIdle.cpuPercentAfterLoad, staticIdle.cpuPercentAfterLoad);
  std::printf(
      "idle_cpu_percent_settled launcher %.3f static %.3f ratio %.2f (30 to 60 s after "
      "the paint)\n",
      launcherIdle.cpuPercentSettled, staticIdle.cpuPercentSettled,
      launcherIdle.cpuPercentSettled / staticIdle.cpuPercentSettled);
  std::printf("launcher_processes%s\n", launcherIdle.processes.c_str());
  std::printf("static_processes%s\n", staticIdle.processes.c_str());
  return 0;
}
