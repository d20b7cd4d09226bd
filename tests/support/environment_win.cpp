#include <windows.h>

#include <vector>

#include "support/environment.h"

namespace sorn::testing {

const char* const kTempFolderVariable = "TMP";

namespace {
std::wstring wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}
}  // namespace

// The process environment itself (the C runtime's copy is not what GetTempPath reads).
void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

std::optional<std::string> environment(const std::string& name) {
  const std::wstring key = wide(name);
  const DWORD n = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (n == 0)
    return std::nullopt;
  std::vector<wchar_t> buf(n);
  const DWORD got = ::GetEnvironmentVariableW(key.c_str(), buf.data(), n);
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, buf.data(), int(got), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, buf.data(), int(got), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace sorn::testing
