#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sender/src/trust_store.hpp"

// Trust files are read back from a folder other processes share; whatever they hold, reading
// must not crash, and whatever is accepted must survive being written and read again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto trust = trust_store::parse_stored_trust(bytes);
  if (!trust) return 0;
  const auto written = trust_store::format_stored_trust(*trust);
  if (!written) std::abort();
  if (trust_store::parse_stored_trust(*written) != trust) std::abort();
  return 0;
}
