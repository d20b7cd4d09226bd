// A child process for the Windows tests. Its first word says what to do:
//   report FILE WORDS...  writes what it was started with to FILE (UTF-8, one item a line):
//                         "cwd=<folder>", "console=<0|1>", "stdin=<handle type>", then
//                         "arg=<word>" for every word after the program path, as Windows
//                         splits the command line (CommandLineToArgvW); exits 0
//   exit CODE             exits with CODE at once
//   sleep MS              sleeps MS milliseconds, then exits 0
//   lock FILE             locks the first byte of FILE (LockFileEx, waiting for it) and sleeps
//                         until killed
//   lock-folder FOLDER    takes FOLDER's platform::FileLock::acquireFolder (waiting up to 30 s
//                         for it) and sleeps until killed
//   run JOB ERRFILE NAME=VALUE... -- PROGRAM WORDS...
//                         joins the named job object JOB, starts PROGRAM with WORDS (in the
//                         job too), the variables added to its environment and its standard
//                         error appended to ERRFILE (empty: NUL), waits for it and exits
//                         with its exit code

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file_sharing.h"
#include "platform/process.h"

namespace {

std::string narrow(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

// The "run" verb: words[2] names the job, words[3] the standard error file, then the
// variables up to "--".
int run(wchar_t** words, int count) {
  if (count < 4)
    return 105;
  HANDLE job = ::OpenJobObjectW(JOB_OBJECT_ASSIGN_PROCESS, FALSE, words[2]);
  if (!job || !::AssignProcessToJobObject(job, ::GetCurrentProcess()))
    return 109;
  ::CloseHandle(job);
  int i = 4;
  for (; i < count && std::wstring(words[i]) != L"--"; ++i) {
    const std::wstring assignment = words[i];
    const size_t eq = assignment.find(L'=');
    if (eq == std::wstring::npos)
      return 105;
    ::SetEnvironmentVariableW(assignment.substr(0, eq).c_str(), assignment.c_str() + eq + 1);
  }
  if (++i >= count)
    return 105;
  std::vector<std::string> command;
  for (int k = i; k < count; ++k)
    command.push_back(narrow(words[k]));
  std::wstring commandLine = wide(sorn::platform::windowsCommandLine(command));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::wstring errFile = words[3];
  HANDLE err = errFile.empty()
                   ? ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr)
                   : ::CreateFileW(errFile.c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                   OPEN_ALWAYS, 0, nullptr);
  HANDLE null =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  if (err == INVALID_HANDLE_VALUE || null == INVALID_HANDLE_VALUE)
    return 106;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null;
  startup.hStdOutput = null;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(words[i], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info))
    return 107;
  ::CloseHandle(info.hThread);
  ::CloseHandle(err);
  ::CloseHandle(null);
  DWORD code = 108;
  ::WaitForSingleObject(info.hProcess, INFINITE);
  ::GetExitCodeProcess(info.hProcess, &code);
  return int(code);
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!words || count < 3)
    return 100;
  const std::wstring verb = words[1];
  if (verb == L"exit")
    return int(std::wcstoul(words[2], nullptr, 10));
  if (verb == L"sleep") {
    ::Sleep(DWORD(std::wcstoul(words[2], nullptr, 10)));
    return 0;
  }
  if (verb == L"lock") {
    HANDLE file =
        ::CreateFileW(words[2], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_ALWAYS, 0, nullptr);
    OVERLAPPED first{};
    if (file == INVALID_HANDLE_VALUE ||
        !::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &first))
      return 104;
    ::Sleep(INFINITE);
  }
  if (verb == L"lock-folder") {
    // Waits, as flock(1) does for the POSIX holder: the test looks for the holder by taking the
    // lock itself for a moment, and a holder that gave up then would never hold it.
    auto lock = sorn::platform::FileLock::acquireFolder(narrow(words[2]), std::chrono::seconds(30));
    if (!lock)
      return 104;
    ::Sleep(INFINITE);
  }
  if (verb == L"run")
    return run(words, count);
  if (verb != L"report")
    return 101;
  wchar_t cwd[32768];
  const DWORD cwdLength = ::GetCurrentDirectoryW(32768, cwd);
  std::string report = "cwd=" + (cwdLength ? narrow(cwd) : std::string()) + "\n";
  report += std::string("console=") + (::GetConsoleWindow() ? "1" : "0") + "\n";
  report += "stdin=" + std::to_string(::GetFileType(::GetStdHandle(STD_INPUT_HANDLE))) + "\n";
  for (int i = 3; i < count; ++i)
    report += "arg=" + narrow(words[i]) + "\n";
  HANDLE file = ::CreateFileW(words[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return 102;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, report.data(), DWORD(report.size()), &written, nullptr) &&
                  written == report.size();
  ::CloseHandle(file);
  return ok ? 0 : 103;
}
