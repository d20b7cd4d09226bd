#include <string>

#include "platform/vc_runtime.h"
#include "platform/win32.h"

namespace sorn::platform {

bool vcRuntimeInstalled() {
  wchar_t folder[MAX_PATH + 1];
  const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH)
    return false;
  return vcRuntimeFilesPresent(win32::narrow(std::wstring_view(folder, n)));
}

}  // namespace sorn::platform
