#pragma once

#include <string>

namespace webrtc_source {

// The text of the earliest error queued by OpenSSL on this thread, or `fallback` when none is;
// the queue is left empty.
std::string openssl_error_text(const char* fallback);

}  // namespace webrtc_source
