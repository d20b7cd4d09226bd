#include <cerrno>
#include <string>

#include <windows.h>

#include <sddl.h>

#include "platform/win32.h"

namespace sorn::platform::win32 {

Result<std::wstring> widen(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return fail(Error("invalid argument: text contains a NUL character", Errc::System, EINVAL));
  if (text.empty())
    return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()),
                                      nullptr, 0);
  if (n <= 0)
    return fail(systemError("convert to UTF-16"));
  std::wstring out(size_t(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(),
                        n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty())
    return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr,
                          nullptr);
  return out;
}

Result<std::wstring> longPath(std::string_view path) {
  SORN_ASSIGN(std::wstring wide, widen(path));
  if (wide.starts_with(L"\\\\?\\") || wide.starts_with(L"\\\\.\\"))
    return wide;
  if (wide.empty())
    return fail(systemError("GetFullPathName", path, ERROR_PATH_NOT_FOUND));
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(wide.c_str(), DWORD(full.size()), full.data(), nullptr);
    if (n == 0)
      return fail(systemError("GetFullPathName", path));
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\"))
    return full;
  if (full.starts_with(L"\\\\"))
    return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

namespace {

struct Kind {
  Errc kind;
  int errnoValue;
};

Kind kindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return {Errc::NotFound, ENOENT};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return {Errc::AlreadyExists, EEXIST};
    case ERROR_DIRECTORY:
      return {Errc::NotADirectory, ENOTDIR};
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return {Errc::PermissionDenied, EACCES};
    case ERROR_DIR_NOT_EMPTY:
      return {Errc::System, ENOTEMPTY};
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return {Errc::System, EBUSY};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return {Errc::System, ENOSPC};
    case ERROR_NOT_SAME_DEVICE:
      return {Errc::System, EXDEV};
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return {Errc::System, EINVAL};
    default:
      return {Errc::System, EIO};
  }
}

std::string describe(DWORD code) {
  wchar_t* buffer = nullptr;
  auto format = [&](DWORD language) {
    return ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  };
  // English like the rest of the internal texts, the system's language where English is absent.
  DWORD n = format(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (n == 0)
    n = format(0);
  std::string text;
  if (n != 0 && buffer)
    text = narrow(std::wstring_view(buffer, n));
  if (buffer)
    ::LocalFree(buffer);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty())
    return "windows error " + std::to_string(code);
  // Platform texts read like the rest of our internal errors: lower-case first letter.
  if (text[0] >= 'A' && text[0] <= 'Z')
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

Error systemError(std::string_view op, std::string_view path, DWORD code) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += describe(code);
  const Kind kind = kindOf(code);
  return Error(std::move(text), kind.kind, kind.errnoValue);
}

Result<void> OwnerOnlySecurity::make() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return fail(systemError("OpenProcessToken"));
  Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
    return fail(systemError("GetTokenInformation"));
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid))
    return fail(systemError("ConvertSidToStringSid"));
  // Protected (no inherited entries): full access for this user and the system only.
  const std::wstring sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")(A;;GA;;;SY)";
  ::LocalFree(sid);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr))
    return fail(systemError("ConvertStringSecurityDescriptorToSecurityDescriptor"));
  attributes_ = {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE};
  return {};
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (descriptor_)
    ::LocalFree(descriptor_);
}

}  // namespace sorn::platform::win32
