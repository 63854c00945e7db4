// Reads frames from arbitrary bytes until the stream ends or breaks. The input is handed out
// in pieces whose sizes come from its first byte, as a pipe may split it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sender/src/protocol.hpp"

namespace {

class FuzzStream final : public protocol::ByteStream {
 public:
  FuzzStream(const std::uint8_t* data, std::size_t size, std::size_t chunk)
      : data_(data), size_(size), chunk_(chunk) {}
  Result<std::size_t> read_some(std::span<std::byte> buffer) override {
    const std::size_t count = std::min({buffer.size(), chunk_, size_ - position_});
    std::memcpy(buffer.data(), data_ + position_, count);
    position_ += count;
    return count;
  }
  std::size_t position() const { return position_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzStream stream(data + 1, size - 1, std::size_t{data[0]} + 1);
  for (;;) {
    const std::size_t before = stream.position();
    auto frame = protocol::read_frame(stream);
    if (!frame || !*frame) break;
    const auto& f = **frame;
    // A frame takes exactly its header and payload from the stream.
    if (f.data.empty() || f.data.size() > protocol::kMaxPayload ||
        stream.position() - before != protocol::kHeaderSize + f.data.size()) {
      std::abort();
    }
  }
  return 0;
}
