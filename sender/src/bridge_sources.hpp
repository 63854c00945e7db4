#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "sender/src/bridge_message.hpp"
#include "src/error.hpp"

// "list-sources": the capture helper's own listing, passed on.
namespace bridge {

// The largest listing reply, before the host adds the request's "id".
inline constexpr std::size_t kMaxListingBytes = 983040;

class SourceLister {
 public:
  virtual ~SourceLister() = default;
  // The listing object with "type" set to "sources".
  virtual Result<Json> list() = 0;
};

// Runs the helper with "--list-sources" and checks what it printed.
class LiveSources final : public SourceLister {
 public:
  LiveSources(std::filesystem::path helper, std::chrono::milliseconds timeout)
      : helper_(std::move(helper)), timeout_(timeout) {}
  Result<Json> list() override;

 private:
  std::filesystem::path helper_;
  std::chrono::milliseconds timeout_;
};

// Checks the helper's output text and marks it as a "sources" reply.
Result<Json> read_listing(std::string_view text);

// Nulls thumbnails, last window first, then last display first, until the compact form fits
// in `limit` bytes. Returns how many were dropped.
Result<std::size_t> limit_listing_size(Json& listing, std::size_t limit = kMaxListingBytes);

// The "list-sources" reply: the listing, or an error reply with the failure.
Json list_sources_reply(SourceLister& lister);

}  // namespace bridge
