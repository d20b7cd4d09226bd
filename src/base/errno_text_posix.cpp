#include <string.h>

#include "base/errno_text.h"

namespace sorn {

std::string errnoText(int err) {
  // strerrordesc_np, unlike strerror, is never translated.
  const char* desc = ::strerrordesc_np(err);
  return desc ? desc : "unknown error " + std::to_string(err);
}

}  // namespace sorn
