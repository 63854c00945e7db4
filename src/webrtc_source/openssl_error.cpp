/*
 * Takes the oldest queued OpenSSL error, empties this thread's queue and formats the error into a
 * fixed 256-byte buffer.
 */
#include "src/webrtc_source/openssl_error.hpp"

#include <openssl/err.h>

namespace webrtc_source {

std::string openssl_error_text(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace webrtc_source
