#pragma once
// Helpers shared by the Win32 implementations (*_win.cpp): UTF-8 and UTF-16 texts, long
// paths, system errors and handles. Include only from Windows sources.

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace sorn::platform::win32 {

// UTF-8 to UTF-16; invalid UTF-8 or a NUL inside is an error (a path with a NUL names nothing).
Result<std::wstring> widen(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// The form of `path` that every file call takes: absolute, "\" separators, and the "\\?\"
// prefix, so that paths beyond MAX_PATH work without the system's long-path setting.
Result<std::wstring> longPath(std::string_view path);

// The error for a failed Win32 call (GetLastError() by default): "<op> <path>: <the system's
// text>", with the kind and the nearest errno that callers test for.
Error systemError(std::string_view op, std::string_view path = {}, DWORD code = GetLastError());

// A kernel handle closed on every way out; INVALID_HANDLE_VALUE and nullptr are "none".
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (valid())
      ::CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }

 private:
  HANDLE h_ = nullptr;
};

// Security attributes that let only this user (and the system) open what they are given to.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() = default;
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  ~OwnerOnlySecurity();
  Result<void> make();
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace sorn::platform::win32
