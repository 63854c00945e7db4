#pragma once

#include <openssl/rand.h>

#include <cstdlib>
#include <type_traits>

namespace rtc {

// A value of T made of cryptographically random bytes. Credentials, SSRCs and tie-breakers
// cannot be made without them, so a failing generator is fatal.
template <class T>
  requires std::is_trivially_copyable_v<T>
T random_value() {
  T value{};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) std::abort();
  return value;
}

}  // namespace rtc
