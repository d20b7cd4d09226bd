#pragma once
// The error of a failed OpenSSL call: `what`, then OpenSSL's own text of its last error.

#include <openssl/err.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace sorn::crypto {

inline Error openSslError(std::string_view what) {
  const unsigned long code = ERR_peek_last_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return Error(std::move(text));
}

}  // namespace sorn::crypto
