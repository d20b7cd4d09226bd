#include "platform/vc_runtime.h"

namespace sorn::platform {

bool vcRuntimeInstalled() {
  return true;
}

}  // namespace sorn::platform
