// Processes on Win32: CreateProcessW with the Windows quoting rule, the process handle kept
// until the child has been waited for (so its identifier cannot be reused meanwhile), and
// the Toolhelp snapshot for finding programs that run from a folder.

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/win32.h"

namespace sorn::platform {

namespace {

using win32::Handle;
using win32::systemError;

// Handles of started children that have not been waited for, by identifier: the
// counterpart of a POSIX child that has not been reaped.
class Children {
 public:
  void add(uint32_t pid, Handle handle) {
    std::lock_guard lock(mu_);
    handles_[pid] = std::make_shared<Handle>(std::move(handle));
  }
  std::shared_ptr<Handle> find(uint32_t pid) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(pid);
    return it == handles_.end() ? nullptr : it->second;
  }
  void forget(uint32_t pid) {
    std::lock_guard lock(mu_);
    handles_.erase(pid);
  }

 private:
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Handle>> handles_;
};

Children& children() {
  // Never destroyed: a waiting thread may outlive the end of main.
  static auto* table = new Children;
  return *table;
}

// The handle to wait on: the one kept from the start, or one opened now for a process that
// this one did not start.
Result<std::shared_ptr<Handle>> waitHandle(int pid) {
  if (pid <= 0)
    return fail(Error("wait: no child process", Errc::System, ECHILD));
  if (auto kept = children().find(uint32_t(pid)))
    return kept;
  Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                         DWORD(pid)));
  if (!h)
    return fail(systemError("wait"));
  return std::make_shared<Handle>(std::move(h));
}

Result<ExitStatus> exitStatusOf(int pid, const Handle& h) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(h.get(), &code))
    return fail(systemError("wait"));
  children().forget(uint32_t(pid));
  return ExitStatus{.code = code};
}

// Every inheritable handle the child gets: exactly the three standard ones on NUL.
class NullStdHandles {
 public:
  Result<void> open() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    in_ = Handle(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
    out_ = Handle(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
    if (!in_ || !out_)
      return fail(systemError("open", "NUL"));
    list_[0] = in_.get();
    list_[1] = out_.get();
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
      return fail(systemError("InitializeProcThreadAttributeList"));
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list_,
                                     sizeof list_, nullptr, nullptr))
      return fail(systemError("UpdateProcThreadAttribute"));
    return {};
  }
  ~NullStdHandles() {
    if (initialised_)
      ::DeleteProcThreadAttributeList(attributeList());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST attributeList() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_.data());
  }
  HANDLE in() const { return in_.get(); }
  HANDLE out() const { return out_.get(); }

 private:
  Handle in_, out_;
  HANDLE list_[2] = {};
  std::vector<unsigned char> attributes_;
  bool initialised_ = false;
};

// A wide path for CreateProcessW, which takes no "\\?\" form for the program or the folder.
Result<std::wstring> plainWidePath(const std::string& path) {
  SORN_ASSIGN(std::string absolute, absolutePath(path));
  return win32::widen(absolute);
}

}  // namespace

Result<Process> spawn(const SpawnOptions& options) {
  const std::string& program = options.program;
  auto fail_ = [&](Error e) { return fail(Error::wrap("fork/exec " + program, std::move(e))); };
  // A relative program names a file from this process's folder, not from the child's.
  auto wideProgram = plainWidePath(program);
  if (!wideProgram)
    return fail_(wideProgram.error());
  std::vector<std::string> words;
  words.reserve(options.args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), options.args.begin(), options.args.end());
  auto commandLine = win32::widen(windowsCommandLine(words));
  if (!commandLine)
    return fail_(commandLine.error());
  std::wstring workDir;
  if (!options.workDir.empty()) {
    auto wide = plainWidePath(options.workDir);
    if (!wide)
      return fail_(wide.error());
    workDir = std::move(*wide);
  }

  NullStdHandles std;
  if (auto opened = std.open(); !opened)
    return fail_(opened.error());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std.in();
  startup.StartupInfo.hStdOutput = std.out();
  startup.StartupInfo.hStdError = std.out();
  if (options.hideWindow) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
  }
  startup.lpAttributeList = std.attributeList();

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(wideProgram->c_str(), commandLine->data(), nullptr, nullptr, TRUE,
                        options.windowsCreationFlags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        workDir.empty() ? nullptr : workDir.c_str(), &startup.StartupInfo, &info))
    return fail(systemError("fork/exec", program));
  ::CloseHandle(info.hThread);
  children().add(info.dwProcessId, Handle(info.hProcess));
  return Process(int(info.dwProcessId));
}

Result<int> Process::wait() {
  SORN_ASSIGN(const ExitStatus status, waitStatus());
  return int(status.code);
}

Result<ExitStatus> Process::waitStatus() {
  SORN_ASSIGN(auto h, waitHandle(pid_));
  if (::WaitForSingleObject(h->get(), INFINITE) != WAIT_OBJECT_0)
    return fail(systemError("wait"));
  return exitStatusOf(pid_, *h);
}

Result<std::optional<int>> Process::tryWait() {
  SORN_ASSIGN(auto h, waitHandle(pid_));
  const DWORD r = ::WaitForSingleObject(h->get(), 0);
  if (r == WAIT_TIMEOUT)
    return std::optional<int>();
  if (r != WAIT_OBJECT_0)
    return fail(systemError("wait"));
  SORN_ASSIGN(const ExitStatus status, exitStatusOf(pid_, *h));
  return std::optional<int>(int(status.code));
}

Result<void> Process::kill() {
  if (pid_ <= 0)
    return fail(Error("kill: no such process", Errc::System, ESRCH));
  SORN_ASSIGN(auto h, waitHandle(pid_));
  if (!::TerminateProcess(h->get(), 1))
    return fail(systemError("kill"));
  return {};
}

std::string signalDescription(int signal) {
  // Windows ends processes by exit codes only.
  return "signal " + std::to_string(signal);
}

uint32_t currentProcessId() {
  return uint32_t(::GetCurrentProcessId());
}

bool processAlive(uint32_t pid) {
  if (pid == 0)
    return false;
  if (auto kept = children().find(pid))
    return ::WaitForSingleObject(kept->get(), 0) == WAIT_TIMEOUT;
  Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h)
    return ::GetLastError() == ERROR_ACCESS_DENIED;  // exists, but is another user's
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
}

Result<std::string> executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    if (n == 0)
      return fail(systemError("GetModuleFileName"));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  std::string text = win32::narrow(path);
  if (text.starts_with("\\\\?\\UNC\\"))
    text = "\\\\" + text.substr(8);
  else if (text.starts_with("\\\\?\\"))
    text = text.substr(4);
  return cleanPath(text);
}

std::vector<std::string> commandLineArguments(int, char**) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; words && i < count; ++i)
    out.push_back(win32::narrow(words[i]));
  if (words)
    ::LocalFree(words);
  return out;
}

Result<std::string> processImagePath(uint32_t pid) {
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h)
    return fail(systemError("OpenProcess"));
  std::wstring path(32768, L'\0');
  DWORD size = DWORD(path.size());
  if (!::QueryFullProcessImageNameW(h.get(), 0, path.data(), &size))
    return fail(systemError("QueryFullProcessImageName"));
  path.resize(size);
  return win32::narrow(path);
}

bool samePath(const std::string& a, const std::string& b) {
  auto cwd = absolutePath(".");
  return cwd && sameWindowsPath(a, b, *cwd);
}

bool processRunningInDirectory(const std::string& directory,
                               const std::vector<std::string>& names) {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot)
    return false;
  std::unordered_set<std::string> wanted;
  for (const std::string& name : names)
    wanted.insert(toLowerUnicode(name));

  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snapshot.get(), &entry))
    return false;
  do {
    const std::wstring_view exeFile(entry.szExeFile,
                                    wcsnlen(entry.szExeFile, std::size(entry.szExeFile)));
    const std::string name = win32::narrow(exeFile);
    if (!wanted.contains(toLowerUnicode(name)))
      continue;
    Result<std::string> image = processImagePath(entry.th32ProcessID);
    // A process of that name that cannot be examined counts as running.
    if (!image)
      return true;
    if (samePath(joinPath(directory, name), *image))
      return true;
  } while (::Process32NextW(snapshot.get(), &entry));
  return false;
}

}  // namespace sorn::platform
