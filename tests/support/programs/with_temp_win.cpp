// Runs a program with TMP and TEMP set to the folder named by SORN_WINDOWS_TEMP, for
// tests/windows/wine-program: Wine gives a program started from Linux the TMP and TEMP of its
// registry whatever the Linux environment says, and only a Windows parent can hand a child
// other ones. The rest of the command line goes to the program as it is; the exit code is the
// program's.
//   sorn_test_with_temp PROGRAM ARGS...

#include <windows.h>

#include <string>

namespace {

// The command line after its first word, which Windows ends at the closing quote or the first
// blank.
const wchar_t* afterFirstWord(const wchar_t* line) {
  if (*line == L'"') {
    ++line;
    while (*line && *line != L'"')
      ++line;
    if (*line)
      ++line;
  } else {
    while (*line && *line != L' ' && *line != L'\t')
      ++line;
  }
  while (*line == L' ' || *line == L'\t')
    ++line;
  return line;
}

}  // namespace

int main() {
  wchar_t temp[MAX_PATH];
  const DWORD n = ::GetEnvironmentVariableW(L"SORN_WINDOWS_TEMP", temp, MAX_PATH);
  if (n == 0 || n >= MAX_PATH)
    return 120;
  ::SetEnvironmentVariableW(L"TMP", temp);
  ::SetEnvironmentVariableW(L"TEMP", temp);
  std::wstring command = afterFirstWord(::GetCommandLineW());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child))
    return 121;
  ::CloseHandle(child.hThread);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 122;
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hProcess);
  return int(code);
}
