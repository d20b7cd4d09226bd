// A child process for the Windows tests. Its first word says what to do:
//   report FILE WORDS...  writes what it was started with to FILE (UTF-8, one item a line):
//                         "cwd=<folder>", "console=<0|1>", "stdin=<handle type>", then
//                         "arg=<word>" for every word after the program path, as Windows
//                         splits the command line (CommandLineToArgvW); exits 0
//   exit CODE             exits with CODE at once
//   sleep MS              sleeps MS milliseconds, then exits 0
//   lock FILE             locks the first byte of FILE (LockFileEx) and sleeps until killed
//   lock-folder FOLDER    takes FOLDER's platform::FileLock::acquireFolder and sleeps until
//                         killed

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/file_sharing.h"

namespace {

std::string narrow(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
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
    auto lock = sorn::platform::FileLock::acquireFolder(narrow(words[2]), std::chrono::seconds(0));
    if (!lock)
      return 104;
    ::Sleep(INFINITE);
  }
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
