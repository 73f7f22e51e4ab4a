// OpenSSL failures as error values. Linux build only.
#pragma once

#include <openssl/err.h>

#include <string_view>

#include "base/format.h"
#include "base/result.h"

namespace corvel::crypto {

// "<call>: <OpenSSL's reason>" from the thread's error queue, which is cleared.
inline Error sslError(std::string_view call) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return Error(format("%s: %s", call, text));
}

}  // namespace corvel::crypto
