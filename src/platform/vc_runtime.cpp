#include "platform/vc_runtime.h"

#include "platform/files.h"

namespace sorn::platform {

bool vcRuntimeFilesPresent(const std::string& systemFolder) {
  if (systemFolder.empty())
    return false;
  for (const char* name : kVCRuntimeFiles) {
    auto info = stat(joinPath(systemFolder, name), Follow::Links);
    if (!info || info->kind != FileKind::File || info->size <= 0)
      return false;
  }
  return true;
}

}  // namespace sorn::platform
