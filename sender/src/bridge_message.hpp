#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/byte_writer.hpp"
#include "src/error.hpp"

// Native messages: a 32-bit little-endian length, then that many bytes of UTF-8 JSON.
namespace bridge {

using Json = nlohmann::json;

// The largest request body the host accepts.
inline constexpr std::uint32_t kMaxMessageBytes = 1048576;
// Deeper requests are refused: copying or writing them back would recurse that deep.
inline constexpr std::size_t kMaxNestingDepth = 512;

// Where requests come from: standard input, or memory in tests.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Bytes read into `buffer`; 0 at the end of the stream.
  virtual Result<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
};

// Reads a file descriptor that it does not own.
class LiveFdReader final : public ByteReader {
 public:
  explicit LiveFdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override;

 private:
  int fd_;
};

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// The body of the next request; none when the input ended before its four length bytes.
Result<std::optional<std::vector<std::uint8_t>>> read_message(ByteReader& input);

// One JSON value; an empty body is invalid JSON too.
Result<Json> parse_message(std::span<const std::uint8_t> body);

// Compact, members of every object in ascending bytewise order of their names.
std::string serialize(const Json& value);

// Length, body, flush; the first step that fails ends the write.
Result<void> write_message(ByteWriter& output, const Json& value);

// Standard output behind the one lock that replies and native-share events share.
class SharedOutput {
 public:
  explicit SharedOutput(std::unique_ptr<ByteWriter> writer) : writer_(std::move(writer)) {}

  // Writes one whole message under the lock.
  Result<void> send(const Json& value);

 private:
  std::mutex mutex_;
  std::unique_ptr<ByteWriter> writer_;
};

}  // namespace bridge
