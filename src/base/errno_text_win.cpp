#include <cstring>

#include "base/errno_text.h"

namespace sorn {

std::string errnoText(int err) {
  // The Windows C runtime's texts are English only and kept per thread.
  const char* desc = std::strerror(err);
  return desc && *desc ? desc : "unknown error " + std::to_string(err);
}

}  // namespace sorn
