/*
 * Frames native messages for the host: read_message reads a four-byte little-endian length and
 * then exactly that many bytes, refusing bodies over the limit before allocating them.
 * parse_message pre-scans the body's nesting depth so over-deep input never reaches the JSON
 * parser, and turns parser exceptions into failures. write_message does the reverse, length then
 * body then flush, and SharedOutput serialises whole messages through one mutex. LiveFdReader
 * reads a descriptor and MemoryReader replays a byte span.
 */
#include "sender/src/bridge_message.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/fd.hpp"

namespace bridge {

namespace {

// Fills `buffer` completely; false when the input ends first.
Result<bool> read_exactly(ByteReader& input, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto count = input.read_some(buffer.subspan(filled));
    if (!count) return std::unexpected(count.error());
    // Partial data before the end also returns false; the caller decides whether that is an error.
    if (*count == 0) return false;
    filled += *count;
  }
  return true;
}

// The deepest nesting of arrays and objects, counted outside strings. The body need not be
// valid JSON here; the parser judges that.
std::size_t nesting_depth(std::span<const std::uint8_t> body) {
  // depth is the current nesting, deepest the highest seen: {"a":[1,"[["]} gives 2, since brackets
  // inside the string do not count.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const std::uint8_t byte : body) {
    if (in_string) {
      if (escaped) {
        // The character after a backslash is skipped, so \" does not end the string.
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        in_string = false;
      }
      continue;
    }
    if (byte == '"') {
      in_string = true;
    } else if (byte == '[' || byte == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((byte == ']' || byte == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Result<std::size_t> LiveFdReader::read_some(std::span<std::uint8_t> buffer) {
  return platform::read_some(fd_, std::as_writable_bytes(buffer));
}

Result<std::size_t> MemoryReader::read_some(std::span<std::uint8_t> buffer) {
  const std::size_t count = std::min(buffer.size(), bytes_.size());
  if (count > 0) std::memcpy(buffer.data(), bytes_.data(), count);
  // Consumed bytes are dropped; once empty, each call returns 0, which readers take as the end.
  bytes_ = bytes_.subspan(count);
  return count;
}

Result<std::optional<std::vector<std::uint8_t>>> read_message(ByteReader& input) {
  std::array<std::uint8_t, 4> prefix{};
  auto complete = read_exactly(input, prefix);
  if (!complete) return std::unexpected(complete.error());
  // Input that ends partway through the prefix counts as ended too, not as an error.
  if (!*complete) return std::nullopt;
  // Least significant byte first: 05 00 00 00 gives 5.
  const std::uint32_t length = std::uint32_t{prefix[0]} | std::uint32_t{prefix[1]} << 8 |
                               std::uint32_t{prefix[2]} << 16 | std::uint32_t{prefix[3]} << 24;
  // Checked before the vector is allocated, so a huge prefix costs no memory.
  if (length > kMaxMessageBytes) return fail("native message too large");
  std::vector<std::uint8_t> body(length);
  complete = read_exactly(input, body);
  if (!complete) return std::unexpected(complete.error());
  // Unlike the prefix, a body that ends early is an error.
  if (!*complete) return fail("native message cut short");
  return body;
}

Result<Json> parse_message(std::span<const std::uint8_t> body) {
  if (nesting_depth(body) > kMaxNestingDepth) return fail("native message nested too deeply");
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const Json::exception& error) {
    return fail(error.what());
  }
}

std::string serialize(const Json& value) {
  // Everything the host writes came from valid UTF-8, so nothing is ever replaced in practice;
  // the handler only keeps a stray byte from becoming an exception.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<void> write_message(ByteWriter& output, const Json& value) {
  const std::string body = serialize(value);
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<std::uint8_t, 4> prefix{
      static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
      static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  if (auto written = output.write_all(prefix); !written) return written;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
  if (auto written = output.write_all(std::span(bytes, body.size())); !written) return written;
  // Flushed after each message so the browser receives it at once.
  return output.flush();
}

Result<void> SharedOutput::send(const Json& value) {
  const std::lock_guard lock(mutex_);
  return write_message(*writer_, value);
}

}  // namespace bridge
